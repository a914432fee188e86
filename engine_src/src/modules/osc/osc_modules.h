// The OSC modules: Client (incoming values on control outlets), Server
// (control inlets sent as one-float messages) and Monitor (a text line per
// received message for the monitor face). Sockets, threads and subscriptions
// are only touched by osc_sync on the application thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <netinet/in.h>

#include "module.h"
#include "modules/osc/opensound.h"
#include "spinlock.h"

namespace tovra {

constexpr int kOscChannels = 16;

class OscClient : public Module {
public:
    enum Param : int { kListen = 0, kPort = 1, kListenIp = 2, kMessage1 = 3, kCount = 19 };

    OscClient();
    ~OscClient() override;
    void set_param(int index, float value) override;
    void set_param_string(int index, const char* text) override;
    void process(int frames, float sample_rate) override;
    void osc_sync();

    float latest(int k) const { return values_[k].load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    bool pending_ = false;
    float listen_ = 0.0f;
    int32_t port_ = 8000;
    char bind_[64] = {};
    char patterns_[kOscChannels][128] = {};
    int32_t count_ = 1;
    std::atomic<int32_t> count_rt_{1};
    std::atomic<float> values_[kOscChannels];
    osc::SubscriptionHolder* holders_[kOscChannels] = {};
};

class OscServer : public Module {
public:
    enum Param : int { kTransmit = 0, kPort = 1, kTargetIp = 2, kMessage1 = 3, kCount = 19 };
    static constexpr int kAddressBytes = 192;
    static constexpr int kPacketBytes = 1024;

    OscServer();
    ~OscServer() override;
    void set_param(int index, float value) override;
    void set_param_string(int index, const char* text) override;
    void process(int frames, float sample_rate) override;
    void osc_sync();

private:
    struct SendConfig {
        bool valid = false;
        sockaddr_in target{};
        char address[kOscChannels][kAddressBytes] = {};
        bool enabled[kOscChannels] = {};
    };

    std::mutex mutex_;
    bool pending_ = true;
    std::atomic<float> transmit_{0.0f};
    std::atomic<bool> announce_{false};  // Transmit went on: the next block resends every inlet
    int32_t port_ = 8000;
    char target_[64] = "127.0.0.1";
    char addresses_[kOscChannels][64] = {};
    int32_t count_ = 1;
    SendConfig config_;  // published by osc_sync, read by process under the mutex
    int socket_ = -1;
    float last_sent_[kOscChannels];
    int32_t hold_off_[kOscChannels] = {};
    alignas(8) char packet_[kPacketBytes] = {};
};

class OscMonitor : public Module {
public:
    enum Param : int {
        kListen = 0, kClear = 1, kPort = 2, kPrune = 3, kTimestamps = 4, kArgTypes = 5, kListenIp = 6, kFilter = 7
    };
    static constexpr int kLines = 256;
    static constexpr int kLineBytes = 256;

    OscMonitor();
    ~OscMonitor() override;
    void set_param(int index, float value) override;
    void set_param_string(int index, const char* text) override;
    void process(int frames, float sample_rate) override;
    void osc_sync();

    // Application thread: moves up to `maximum` of the oldest lines into
    // consecutive 256-byte slots of buffer; returns how many.
    int fetch_messages(char* buffer, int maximum);
    // Receive thread (and tests): formats one message into the ring.
    void on_message(const char* address, const char* tags, const char* args);

private:
    void clear_ring();

    std::mutex mutex_;
    bool pending_ = true;
    float listen_ = 1.0f;
    int32_t port_ = 8000;
    char bind_[64] = {};
    char filter_[128] = {};
    std::atomic<float> prune_{0.0f};
    std::atomic<float> timestamps_{0.0f};
    std::atomic<float> arg_types_{0.0f};
    osc::SubscriptionHolder* holder_ = nullptr;

    ByteSpinLock ring_lock_;
    char ring_[kLines][kLineBytes];
    int32_t write_ = 0;
    int32_t read_ = 0;
    int32_t count_ = 0;
    char last_[kLineBytes] = {};
};

}  // namespace tovra
