// The radio worker's dealings with the operating system: where rtl_tcp is,
// who holds the TCP port (read from /proc, never from an outside listing
// program), starting and stopping the child, and stopping an orphaned
// rtl_tcp of this user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovra {

// The folders searched for rtl_tcp, in order: the folder of the loaded
// engine library (when the engine is a shared library), then /usr/bin.
std::vector<std::string> rtl_tcp_folders();
// The first "<folder>/rtl_tcp" that is an executable regular file, or "".
std::string find_rtl_tcp(const std::vector<std::string>& folders);

// True when a TCP socket can be bound to 127.0.0.1:port.
bool port_is_free(int port);
// Inodes of the TCP sockets (IPv4 and IPv6) whose local port is port.
std::vector<unsigned long> sockets_on_port(int port);
// Inode of the server side of the loopback connection from client_port to
// port, 0 when there is none.
unsigned long server_socket_of(int port, int client_port);
// True when process pid has one of the sockets open.
bool process_holds_socket(pid_t pid, const std::vector<unsigned long>& inodes);
// True when pid is a process of this user whose executable is named rtl_tcp.
bool is_users_rtl_tcp(pid_t pid);
// Sends SIGKILL to every rtl_tcp of this user that holds a socket on port,
// logging each one; returns how many were signalled.
int reap_rtl_tcp(int port);

// Starts "<path> -a 127.0.0.1 -d <device>" without a shell; the child gets
// /dev/null as its input and no other descriptor of this process. -1 on failure.
pid_t spawn_rtl_tcp(const std::string& path, int device);
// True (and pid := -1) once the child has exited; never blocks.
bool child_exited(pid_t& pid);
// SIGTERM, up to 20 checks 50 ms apart, then SIGKILL and a blocking wait.
void kill_child(pid_t& pid);

}  // namespace tovra
