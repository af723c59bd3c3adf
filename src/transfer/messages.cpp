#include "transfer/messages.hpp"

#include "connection/crypto.hpp"
#include "connection/proto_err.hpp"
#include "transfer/transfer_info.hpp"

#include <cstdio>
#include <limits>

namespace lobbit {

std::string newTransferId() {
    std::array<std::uint8_t, 16> b{};
    crypto::randomBytes(b);
    b[6] = (b[6] & 0x0F) | 0x40;  // version 4
    b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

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

Json hello(const std::string& myId, const std::string& myName, const std::vector<SendItem>& items,
           const std::string& link, const std::string& text) {
    Json h{{"t", kHello}, {"id", myId}, {"name", myName}};
    const std::string kind = kindFor(items, link);
    h["kind"] = kind;
    if (kind == kKindFiles) {
        Json list = Json::array();
        for (const auto& item : items)
            list.push_back(Json{{"n", lastComponent(item.rel)}, {"s", item.size}, {"p", item.rel}});
        h["items"] = std::move(list);
    } else if (kind == kKindLink) {
        h["url"] = link;
    } else {
        h["text"] = text;
    }
    return h;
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

bool isType(const Json& line, const char* type) {
    const std::string* t = stringMember(line, "t");
    return t && *t == type;
}

std::string typeText(const Json& line) {
    auto it = line.find("t");
    if (it == line.end()) return "?";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

Hello readHello(const Json& line) {
    Hello h;
    if (auto* name = stringMember(line, "name")) h.name = *name;
    if (auto* kind = stringMember(line, "kind")) h.kind = *kind;
    if (auto* url = stringMember(line, "url")) h.url = *url;
    if (auto* text = stringMember(line, "text")) h.text = *text;
    if (h.kind != kKindFiles) return h;
    auto items = line.find("items");
    if (items == line.end() || !items->is_array()) return h;
    for (const auto& item : *items)
        if (!item.is_object()) return h;  // a list with anything but objects counts as empty
    h.files.reserve(items->size());
    for (const auto& item : *items) {
        IncomingFile f;
        if (auto* p = stringMember(item, "p"))
            f.path = *p;
        else if (auto* n = stringMember(item, "n"))
            f.path = *n;
        else
            f.path = "file";
        auto s = item.find("s");
        if (s != item.end() && s->is_number_integer()) {
            // A size past the signed range is kept as -1 so that totalOf refuses it; a negative
            // one says nothing and counts 0.
            if (s->is_number_unsigned())
                f.size = s->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                             ? -1
                             : s->get<std::int64_t>();
            else
                f.size = std::max<std::int64_t>(0, s->get<std::int64_t>());
        }
        h.files.push_back(std::move(f));
    }
    return h;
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
