// The worker thread of a powered radio: it owns the rtl_tcp child, the
// socket and the demodulator for one power-on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modules/radio/rtl_demod.h"

namespace tovra {

class RtlSdr;

class RtlWorker {
public:
    // The thread body; ends with the radio powered off and rtl_tcp stopped.
    static void run(RtlSdr* radio);

private:
    explicit RtlWorker(RtlSdr& radio);
    bool start_up();
    void stream();
    bool wait_for_port_free();
    bool connect_to_child();
    bool read_header();
    bool listener_is_childs();
    bool send_cmd(uint8_t command, uint32_t argument);
    void send_start_batch();
    void send_changes();
    void close_socket();
    void fail();

    RtlSdr& radio_;
    int sock_ = -1;
    pid_t child_ = -1;
    RtlDemod demod_;
    std::vector<uint8_t> buffer_;

    // What was last sent; the first change after connecting sends everything.
    bool first_change_ = true;
    uint32_t sent_freq_ = 0;
    int32_t sent_ppm_ = 0;
    int sent_gain_mode_ = -1;
    int sent_rtl_agc_ = -1;
    int sent_gain_index_ = -1;
    int sent_direct_ = -1;
    int sent_bias_t_ = -1;
};

}  // namespace tovra
