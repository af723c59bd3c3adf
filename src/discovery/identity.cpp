/*
 * Derives the device's id, display name and DNS-SD instance name from system files and the host
 * name. The id hashes the first source that yields text, while the display name starts from the
 * pretty host name and skips the machine id. Nothing is cached, so each call reads the system
 * again and a renamed computer shows up on the next call.
 */
#include "discovery/identity.hpp"

#include "connection/crypto.hpp"
#include "transfer/display_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace lobbit::identity {

namespace {

// A missing or unreadable file gives an empty string, which makes platformUUID try its next path.
std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// Unquotes a shell-style value as systemd writes them: "..." or '...' with backslash escapes.
std::string unquote(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            // The bound keeps a backslash just before the closing quote literal, so the quote
            // itself is never copied. Within double quotes, a\"b becomes a"b; single quotes leave
            // backslashes alone.
            if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

// Byte offsets of the ends of the grapheme clusters of a UTF-8 text.
std::vector<std::size_t> clusterEnds(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::vector<std::size_t> ends;
    if (U_FAILURE(status)) return ends;
    it->setText(u);
    std::size_t bytes = 0;
    for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
        std::string piece;
        // ICU counts UTF-16 units, so each cluster is turned back into UTF-8 to measure its bytes:
        // "e" plus a combining acute ends at 3.
        u.tempSubStringBetween(start, end).toUTF8String(piece);
        bytes += piece.size();
        ends.push_back(bytes);
    }
    return ends;
}

}  // namespace

std::optional<std::string> platformUUID() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id = firstLine(path);
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

std::optional<std::string> computerName() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = unquote(line.substr(key.size()));
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so a truncated name is still terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string idFrom(const std::string& source) {
    auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(source.data()), source.size()});
    char out[7];
    std::snprintf(out, sizeof out, "%02x%02x%02x", digest[0], digest[1], digest[2]);
    return out;
}

std::string stableId() {
    // Reordering these sources would change the ids of existing devices.
    if (auto uuid = platformUUID()) return idFrom(*uuid);
    if (auto name = computerName()) return idFrom(*name);
    return idFrom(hostName());
}

std::string displayName() {
    auto pretty = computerName();
    return displayNameFrom(pretty ? *pretty : hostName());
}

std::string instanceName(const std::string& id, const std::string& name) {
    // A six-digit id makes this 11, leaving 52 bytes: 30 two-byte letters are cut to 26.
    const std::size_t fixed = id.size() + std::string_view("||mac").size();
    std::string shown = name;
    if (fixed + shown.size() > kMaxInstanceBytes) {
        auto ends = clusterEnds(shown);
        // Stays 0, giving an empty name, if ICU fails or the first cluster is already too long.
        std::size_t keep = 0;
        for (std::size_t end : ends)
            if (fixed + end <= kMaxInstanceBytes) keep = end;
        shown = shown.substr(0, keep);
    }
    return id + "|" + shown + "|mac";
}

}  // namespace lobbit::identity
