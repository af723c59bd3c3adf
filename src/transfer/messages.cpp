#include "transfer/messages.hpp"

#include "connection/conn.hpp"
#include "connection/proto_err.hpp"
#include "transfer/save_folder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace lobbit {

namespace msg {

namespace {
Json typed(const char* t) {
    return Json{{"t", t}};
}

// "n" of an item: the part of the path after its last "/".
std::string lastComponent(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

const std::string* stringMember(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}
}  // namespace

const char* kindFor(const std::vector<SendItem>& items, const std::string& link) {
    if (!items.empty()) return kKindFiles;
    return link.empty() ? kKindText : kKindLink;
}

namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII but the quote and the
// backslash. Long texts are mostly these, so they are skipped by table.
constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[std::size_t(c)] = c != '"' && c != '\\';
    return t;
}();

// How many bytes at p are plain; eight at a time while no byte of a word needs a closer look.
std::size_t plainRun(const char* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t special = (w & highs) | ((w - ones * 0x20) & ~w & highs) |
                                      hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\'));
        if (special) break;
    }
    while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
    return i;
}

// The length of the valid UTF-8 sequence at the start of p (at most n bytes), 0 when invalid.
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || len > n) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogates
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // past U+10FFFF
    return len;
}

// A JSON string as the library dumps it (no ASCII-only escaping), without its slow path for the
// common case: valid UTF-8 is copied with only quotes, backslashes and controls escaped. Invalid
// UTF-8 goes through the library, which puts U+FFFD in its place.
void appendString(std::string& out, const std::string& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t n = value.size();
    const std::size_t start = out.size();
    out.push_back('"');
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (kPlain[c]) {
            const std::size_t run = plainRun(value.data() + i, n - i);
            out.append(value, i, run);
            i += run;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8Length(p + i, n - i);
            if (len == 0) {
                out.resize(start);
                out += Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
                return;
            }
            out.append(value, i, len);
            i += len;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace

std::string helloLine(const std::string& myId, const std::string& myName, const std::vector<SendItem>& items,
                      const std::string& link, const std::string& text) {
    // Written directly rather than built as an object first: a list of 100,000 files would
    // cost a kilobyte each as objects. Members in the order a dumped object has them (sorted).
    const std::string kind = kindFor(items, link);
    std::string out = "{\"id\":";
    // A long text or link is copied once, into storage that also holds the rest of the line.
    out.reserve(out.size() + 96 + myId.size() + myName.size() + link.size() + text.size());
    appendString(out, myId);
    if (kind == kKindFiles) {
        out += ",\"items\":[";
        FolderCount folders;
        for (std::size_t k = 0; k < items.size(); ++k) {
            try {
                checkReceivedPath(items[k].rel);
                folders.add(items[k].rel);
            } catch (const ProtoErr& e) {
                throw std::runtime_error("список не будет принят получателем: " + e.message());
            }
            out += k ? ",{\"n\":" : "{\"n\":";
            appendString(out, lastComponent(items[k].rel));
            out += ",\"p\":";
            appendString(out, items[k].rel);
            out += ",\"s\":" + std::to_string(items[k].size) + "}";
        }
        out += "]";
    }
    out += ",\"kind\":";
    appendString(out, kind);
    out += ",\"name\":";
    appendString(out, myName);
    out += ",\"t\":\"hello\"";
    if (kind == kKindLink) {
        out += ",\"url\":";
        appendString(out, link);
    } else if (kind == kKindText) {
        out += ",\"text\":";
        appendString(out, text);
    }
    out += "}\n";
    return out;
}

Json hello(const std::string& myId, const std::string& myName, const std::vector<SendItem>& items,
           const std::string& link, const std::string& text) {
    return Json::parse(helloLine(myId, myName, items, link, text));
}

void checkFitsReceiver(std::string_view line) {
    if (line.size() > kMaxLineBytes)
        throw std::runtime_error(
            "список слишком велик: приветствие длиннее 64 МиБ, столько получатель не примет");
    if (containersIn(line) > kMaxLineContainers)
        throw std::runtime_error("список слишком велик: в приветствии больше " +
                                 std::to_string(kMaxLineContainers) +
                                 " элементов, столько получатель не примет");
}

Json ack() {
    return typed(kAck);
}
Json fileDone(std::int64_t i) {
    return Json{{"t", kFileDone}, {"i", i}};
}
Json fileOk(std::int64_t i) {
    return Json{{"t", kFileOk}, {"i", i}};
}
Json allDone() {
    return typed(kAllDone);
}
Json bye() {
    return typed(kBye);
}
Json busy() {
    return typed(kBusy);
}

bool isType(const Json& line, const char* type) {
    const std::string* t = stringMember(line, "t");
    return t && *t == type;
}

std::string typeText(const Json& line) {
    auto it = line.find("t");
    if (it == line.end()) return "?";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

namespace {

// Builds a Hello from parser events, keeping only the members a reception reads. Duplicate
// members count as the parser's own objects do: the last one wins.
class HelloReader : public nlohmann::json_sax<Json> {
  public:
    explicit HelloReader(Hello& h) : h_(h) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t v) override {
        if (inItem() && key_ == "s") file_.size = std::max<std::int64_t>(0, v);
        return scalar();
    }
    bool number_unsigned(number_unsigned_t v) override {
        // A size past the signed range is kept as -1 so that totalOf refuses it.
        if (inItem() && key_ == "s")
            file_.size = v > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? -1 : std::int64_t(v);
        return scalar();
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& v) override {
        if (depth_ == 1) {
            if (key_ == "t") h_.isHello = v == kHello;
            if (key_ == "name") h_.name = std::move(v);
            if (key_ == "kind") h_.kind = std::move(v);
            if (key_ == "url") h_.url = std::move(v);
            if (key_ == "text") h_.text = std::move(v);
        } else if (inItem()) {
            if (key_ == "p") path_ = std::move(v);
            if (key_ == "n") shortName_ = std::move(v);
        }
        return scalar();
    }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            resetTop(k);
            topKey_ = k;
        }
        key_ = std::move(k);
        if (inItem() && key_ == "s") file_.size = 0;
        if (inItem() && key_ == "p") path_.reset();
        if (inItem() && key_ == "n") shortName_.reset();
        return true;
    }
    bool start_object(std::size_t) override {
        ++depth_;
        if (depth_ == 1) topIsObject_ = true;
        if (depth_ == 3 && itemsOpen_) {
            file_ = {};
            path_.reset();
            shortName_.reset();
        }
        return true;
    }
    bool end_object() override {
        if (depth_ == 3 && itemsOpen_) {
            file_.path = path_ ? std::move(*path_) : shortName_ ? std::move(*shortName_) : "file";
            h_.files.push_back(std::move(file_));
        }
        --depth_;
        key_.clear();
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        if (depth_ == 2 && topKey_ == "items") {
            itemsOpen_ = true;
            itemsValid_ = true;
        } else if (depth_ == 3 && itemsOpen_) {
            itemsValid_ = false;
        }
        return true;
    }
    bool end_array() override {
        if (depth_ == 2) itemsOpen_ = false;
        --depth_;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        throw ProtoErr::bad("строка не в формате JSON (байт " + std::to_string(position) + ")");
    }

    void finish() {
        if (!topIsObject_) throw ProtoErr::bad("JSON не объект");
        // A link that long is no address anyone types or follows: it is taken as a text, so
        // that neither the browser nor the clipboard gets it.
        if (h_.kind == kKindLink && h_.url.size() > kMaxLinkBytes) {
            h_.kind = kKindText;
            h_.text = std::move(h_.url);
        }
        // What the kind does not use goes now: a reception keeps its hello to the end.
        const bool files = h_.kind == kKindFiles, link = h_.kind == kKindLink;
        if (!files || !itemsValid_) std::vector<IncomingFile>().swap(h_.files);  // no objects: empty
        if (!link) std::string().swap(h_.url);
        if (files || link) std::string().swap(h_.text);
        h_.files.shrink_to_fit();
    }

  private:
    bool inItem() const { return depth_ == 3 && itemsOpen_; }
    bool scalar() {
        if (depth_ == 2 && itemsOpen_) itemsValid_ = false;  // an element that is no object
        return true;
    }
    void resetTop(const std::string& k) {
        if (k == "t") h_.isHello = false;
        if (k == "name") h_.name = Hello().name;
        if (k == "kind") h_.kind = kKindFiles;
        if (k == "url") h_.url.clear();
        if (k == "text") h_.text.clear();
        if (k == "items") {
            h_.files.clear();
            itemsValid_ = false;  // until an array comes
        }
    }

    Hello& h_;
    int depth_ = 0;
    bool topIsObject_ = false;
    bool itemsOpen_ = false;
    bool itemsValid_ = false;
    std::string topKey_;
    std::string key_;
    IncomingFile file_;
    std::optional<std::string> path_;
    std::optional<std::string> shortName_;
};

// Sizes, path bounds and the folders the list makes, so that a list that cannot be received
// fails before any folder is made.
void checkFiles(Hello& h) {
    try {
        h.total = totalOf(h.files);
        FolderCount folders;
        for (const auto& f : h.files) {
            checkReceivedPath(f.path);
            folders.add(f.path);
        }
    } catch (const ProtoErr& e) {
        h.refusal = e.message();
    }
}

// Hellos from this size on are parsed on a disk thread.
constexpr std::size_t kParseAwayFrom = 1u << 20;

}  // namespace

// A quick parser for well-formed lines, feeding the same events as the library's parser (which
// reads a 60 MB text at a tenth of the speed). Anything it is not sure of (a syntax error, deep
// nesting, an unusual number) makes it give up, and the library parses the line instead, so
// values and error messages stay the library's own.
class QuickParser {
  public:
    QuickParser(std::string_view line, HelloReader& reader)
        : p_(line.data()), end_(line.data() + line.size()), r_(reader) {}

    bool parse() {
        if (!value(0)) return false;
        skipSpace();
        return p_ == end_;
    }

  private:
    static constexpr int kMaxNesting = 64;

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool literal(std::string_view word) {
        if (std::size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }
    // What follows a member or an element, taken: a comma, the closing bracket, or anything else.
    enum class After { more, closed, bad };
    After afterItem(char close) {
        skipSpace();
        if (p_ == end_) return After::bad;
        const char c = *p_++;
        return c == ',' ? After::more : c == close ? After::closed : After::bad;
    }
    bool value(int depth) {
        skipSpace();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"': {
                std::string text;
                return string(text) && r_.string(text);
            }
            case 't':
                return literal("true") && r_.boolean(true);
            case 'f':
                return literal("false") && r_.boolean(false);
            case 'n':
                return literal("null") && r_.null();
            default:
                return number();
        }
    }
    bool object(int depth) {
        if (depth > kMaxNesting) return false;
        ++p_;
        r_.start_object(std::size_t(-1));
        skipSpace();
        if (p_ < end_ && *p_ == '}') return ++p_, r_.end_object();
        for (;;) {
            skipSpace();
            std::string key;
            if (p_ == end_ || *p_ != '"' || !string(key)) return false;
            r_.key(key);
            skipSpace();
            if (p_ == end_ || *p_++ != ':') return false;
            if (!value(depth)) return false;
            if (const After next = afterItem('}'); next != After::more)
                return next == After::closed && r_.end_object();
        }
    }
    bool array(int depth) {
        if (depth > kMaxNesting) return false;
        ++p_;
        r_.start_array(std::size_t(-1));
        skipSpace();
        if (p_ < end_ && *p_ == ']') return ++p_, r_.end_array();
        for (;;) {
            if (!value(depth)) return false;
            if (const After next = afterItem(']'); next != After::more)
                return next == After::closed && r_.end_array();
        }
    }
    // Integers as the library classifies them. Any other number (a fraction, an exponent, an
    // integer past 64 bits) is reported as a float whose value nobody reads: a member that must be
    // an integer counts as missing, even for 1e400, which the library refuses as out of range.
    bool number() {
        const bool negative = *p_ == '-';
        const char* q = p_ + (negative ? 1 : 0);
        auto digitsFrom = [&](const char* at) {
            while (at < end_ && *at >= '0' && *at <= '9') ++at;
            return at;
        };
        const char* digits = q;
        q = digitsFrom(q);
        if (q == digits || (*digits == '0' && q - digits > 1)) return false;
        const char* intEnd = q;
        bool integral = true;
        if (q < end_ && *q == '.') {
            const char* frac = q + 1;
            q = digitsFrom(frac);
            if (q == frac) return false;
            integral = false;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            const char* exp = q + 1;
            if (exp < end_ && (*exp == '+' || *exp == '-')) ++exp;
            q = digitsFrom(exp);
            if (q == exp) return false;
            integral = false;
        }
        p_ = q;
        std::uint64_t v = 0;
        for (const char* d = digits; integral && d < intEnd; ++d)
            integral = !__builtin_mul_overflow(v, 10u, &v) &&
                       !__builtin_add_overflow(v, std::uint64_t(*d - '0'), &v);
        if (integral && !negative) return r_.number_unsigned(v);
        if (integral && v <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1)
            return r_.number_integer(v == 0 ? 0 : std::int64_t(0 - v));
        const std::string text(digits - (negative ? 1 : 0), q);
        return r_.number_float(0.0, text);
    }
    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hexDigit(*p_++);
            if (d < 0) return false;
            out = out * 16 + std::uint32_t(d);
        }
        return true;
    }
    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    bool string(std::string& out) {
        ++p_;
        // The next quote ends the string unless escapes come first: room for a long text at once.
        if (const void* quote = std::memchr(p_, '"', std::size_t(end_ - p_)))
            out.reserve(std::size_t(static_cast<const char*>(quote) - p_));
        for (;;) {
            const char* run = p_;
            p_ += plainRun(p_, std::size_t(end_ - p_));
            out.append(run, p_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') return ++p_, true;
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const std::size_t len =
                    utf8Length(reinterpret_cast<const unsigned char*>(p_), std::size_t(end_ - p_));
                if (len == 0) return false;
                out.append(p_, len);
                p_ += len;
                continue;
            }
            if (++p_ == end_) return false;
            // The one-letter escapes and what each stands for, in the same order.
            static constexpr std::string_view kEscapes = "\"\\/bfnrt", kMeanings = "\"\\/\b\f\n\r\t";
            const char e = *p_++;
            if (const auto k = kEscapes.find(e); k != std::string_view::npos) {
                out.push_back(kMeanings[k]);
                continue;
            }
            if (e != 'u') return false;
            std::uint32_t cp = 0;
            if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                std::uint32_t low = 0;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                p_ += 2;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(out, cp);
        }
    }

    const char* p_;
    const char* end_;
    HelloReader& r_;
};

Hello readHello(std::string_view line) {
    Hello h;
    bool quick = false;
    {
        HelloReader reader(h);
        quick = QuickParser(line, reader).parse();
        if (quick) reader.finish();
    }
    if (!quick) {
        h = Hello();
        HelloReader reader(h);
        Json::sax_parse(line.begin(), line.end(), &reader);
        reader.finish();
    }
    checkFiles(h);
    return h;
}

asio::awaitable<Hello> recvHello(Conn& conn, asio::any_io_executor parseAway) {
    std::string_view line = co_await conn.waitLine();
    Hello h;
    if (line.size() < kParseAwayFrom) {
        h = readHello(line);
    } else {
        // The connection waits, its thread does not: other receptions share it.
        h = co_await asio::co_spawn(
            parseAway, [line]() -> asio::awaitable<Hello> { co_return readHello(line); },
            asio::use_awaitable);
    }
    conn.consumeLine(line);
    co_return h;
}

std::size_t Hello::keptBytes() const {
    std::size_t bytes = sizeof(Hello) + name.capacity() + kind.capacity() + url.capacity() + text.capacity() +
                        files.capacity() * sizeof(IncomingFile);
    for (const auto& f : files) bytes += f.path.capacity() > 15 ? f.path.capacity() + 1 : 0;  // beyond SSO
    return bytes;
}

std::int64_t totalOf(const std::vector<IncomingFile>& files) {
    std::int64_t total = 0;
    for (const auto& f : files) {
        if (f.size < 0 || __builtin_add_overflow(total, f.size, &total))
            throw ProtoErr::bad("размеры файлов не помещаются в 64 бита");
    }
    return total;
}

std::int64_t checkedSize(std::uint64_t field) {
    if (field > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        throw ProtoErr::bad("размер файла слишком велик: " + std::to_string(field));
    return static_cast<std::int64_t>(field);
}

}  // namespace msg
}  // namespace lobbit
