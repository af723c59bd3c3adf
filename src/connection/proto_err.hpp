// The protocol error shared by every layer of a transfer; its description is the text users see.
#pragma once

#include <exception>
#include <string>

namespace lobbit {

class ProtoErr : public std::exception {
  public:
    enum class Kind { bad, closed, rejected, cancelled, busy };

    static ProtoErr bad(std::string message) { return ProtoErr(Kind::bad, std::move(message)); }
    static ProtoErr closed() { return ProtoErr(Kind::closed, {}); }
    static ProtoErr rejected() { return ProtoErr(Kind::rejected, {}); }
    static ProtoErr cancelled() { return ProtoErr(Kind::cancelled, {}); }
    // The receiver answered that all its reception slots are taken.
    static ProtoErr busy() { return ProtoErr(Kind::busy, {}); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ProtoErr& other) const {
        return kind_ == other.kind_ && message_ == other.message_;
    }

  private:
    ProtoErr(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string description_;
};

}  // namespace lobbit
