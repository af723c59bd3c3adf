// The messages of a transfer, defined once: what each side builds and how each is read.
#pragma once

#include "connection/json.hpp"
#include "transfer/send_item.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lobbit {
class Conn;
}

namespace lobbit::msg {

inline constexpr const char* kHello = "hello";
inline constexpr const char* kAck = "ack";
inline constexpr const char* kFileDone = "file_done";
inline constexpr const char* kFileOk = "file_ok";
inline constexpr const char* kAllDone = "all_done";
inline constexpr const char* kBye = "bye";
// The receiver's answer to a hello when all its reception slots are taken. Any reply but "ack"
// is a refusal to every sender, so this stays within the protocol.
inline constexpr const char* kBusy = "busy";

inline constexpr const char* kKindFiles = "files";
inline constexpr const char* kKindLink = "link";
inline constexpr const char* kKindText = "text";

// A link longer than this is received as a text.
inline constexpr std::size_t kMaxLinkBytes = 8192;

// The kind a sender announces for what it carries.
const char* kindFor(const std::vector<SendItem>& items, const std::string& link);

// The hello as it travels, with its line feed. Throws, naming the bound, when the list holds a
// path or more folders than a receiver takes: the sender learns it before connecting.
std::string helloLine(const std::string& myId, const std::string& myName, const std::vector<SendItem>& items,
                      const std::string& link, const std::string& text);
Json hello(const std::string& myId, const std::string& myName, const std::vector<SendItem>& items,
           const std::string& link, const std::string& text);
// Throws, naming the bound, when a line (with its line feed) is longer than a receiver reads or
// holds more objects and arrays than it parses.
void checkFitsReceiver(std::string_view line);
Json ack();
Json fileDone(std::int64_t i);
Json fileOk(std::int64_t i);
Json allDone();
Json bye();
Json busy();

// True when the line's "t" is the string `type`.
bool isType(const Json& line, const char* type);
// The textual form of "t" for trace lines; "?" when there is none.
std::string typeText(const Json& line);

struct IncomingFile {
    std::string path;
    std::int64_t size = 0;  // the listed "s", only for the progress total; -1 past 2^63 - 1
};

// A hello as the receiver takes it, with the defaults for missing or mistyped members.
struct Hello {
    std::string name = "Неизвестно";
    std::string kind = kKindFiles;
    std::vector<IncomingFile> files;
    std::string url;
    std::string text;
    // Why the file list cannot be received (sizes out of range, a path past its bounds); checked
    // while parsing, so that nothing is created for it.
    std::optional<std::string> refusal;
    std::int64_t total = 0;  // the sum of the listed sizes, when there is no refusal
    bool isHello = false;    // the line's "t" was "hello"

    // The memory it holds, for as long as the reception keeps it.
    std::size_t keptBytes() const;
};

// Reads a hello straight from its line, keeping only what the reception uses. Throws
// ProtoErr::bad for a line that is not a JSON object.
Hello readHello(std::string_view line);

// Receives the next line as a hello; a large one is parsed on `parseAway`, not on the
// connection's thread.
asio::awaitable<Hello> recvHello(Conn& conn, asio::any_io_executor parseAway);

// The sum of the listed sizes; throws ProtoErr::bad when it leaves the signed 64-bit range.
std::int64_t totalOf(const std::vector<IncomingFile>& files);

// A received size field; throws ProtoErr::bad for 2^63 and more.
std::int64_t checkedSize(std::uint64_t field);

}  // namespace lobbit::msg
