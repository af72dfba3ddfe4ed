// One running copy per user: the residency query of the host.
//
// On a PC a starting copy asks the system-services interrupt whether a copy
// is installed, and the installed one answers from its own handler. Two
// copies on Linux are two processes, so the question travels over an
// abstract Unix socket whose name is made from the user's id and an
// instance name (the setting KEMO_INSTANCE; tests use their own so they
// never meet a real copy). Abstract names have no file permissions, so both
// ends check the other with SO_PEERCRED and talk only to the same user.
//
// The copy that finds nobody answering claims the name (binds it) and from
// then on answers every question with what its own residency query gives:
// the data-area segment (ES), the check value (DX) and the 14 bytes at
// ES:0000 (signature and version). A question that comes before the copy
// has installed its handlers waits until it has.
//
// The wire: the asker sends one byte "?"; the answer is ES and DX (16 bits
// each, low byte first) and the 14 bytes.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kemo {

struct ResidencyAnswer {
    static constexpr size_t DATA_BYTES = 14;
    uint16_t es = 0;
    uint16_t dx = 0;
    std::array<uint8_t, DATA_BYTES> data{};
};

class Residency {
public:
    static constexpr size_t WIRE_BYTES = 4 + ResidencyAnswer::DATA_BYTES;
    // How long an asker waits for an installed copy's answer, and how long
    // an answerer waits for its own copy to install before giving up.
    static constexpr std::chrono::milliseconds PATIENCE{5000};

    // The socket name (without the leading NUL of an abstract name):
    // "kemo-<uid>", or "kemo-<uid>-<instance>" for a named instance.
    static std::string socket_name(uid_t uid, const std::string& instance);

    explicit Residency(std::string instance);
    ~Residency();
    Residency(const Residency&) = delete;
    Residency& operator=(const Residency&) = delete;

    // Asks the copy that holds the name. Without an answer (nobody holds
    // it, or it ended meanwhile) this copy tries to claim the name and the
    // result is empty. Also empty when the name is held by another user or
    // by a copy that never answers: then nothing is claimed.
    std::optional<ResidencyAnswer> ask_or_claim();
    bool holds_name() const { return listen_fd_ >= 0; }

    // Answers questions on a thread of its own once the name is held. The
    // callback gives the answer, or nothing while there is none yet.
    using AnswerSource = std::function<std::optional<ResidencyAnswer>()>;
    void serve(AnswerSource source);
    // Stops answering and gives the name up.
    void stop();

    static std::array<uint8_t, WIRE_BYTES> encode(const ResidencyAnswer& a);
    static ResidencyAnswer decode(const std::array<uint8_t, WIRE_BYTES>& wire);

private:
    enum class Asked { Answer, Nobody, Unusable };
    Asked ask(ResidencyAnswer& answer);
    bool claim();
    void run();
    void answer_one(int fd);

    const std::string name_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    AnswerSource source_;
    std::thread thread_;
};

}  // namespace kemo
