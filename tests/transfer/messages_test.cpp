/*
 * Exercises the hello message in both directions: built as an object or as a finished line, then
 * read back from raw bytes. The sending half holds helloLine byte for byte to what the JSON
 * library dumps for the same object. The reading half feeds lines to readHello and checks
 * defaults, repeated members, bounds and error texts. File sizes read there go on to totalOf,
 * which refuses a sum past the signed 64-bit range. One test sends a hello over an encrypted
 * loopback pair and counts the work that reaches a separate executor.
 */
#include "transfer/messages.hpp"
#include "connection/conn.hpp"
#include "connection/proto_err.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

// Items win over a link and a link wins over a text, so the same arguments give another kind once
// the earlier ones are empty. With nothing given at all the kind is "text", and its empty string
// is still written.
TEST(Hello, BuiltByKindWithOnlyItsOwnMembers) {
    std::vector<SendItem> items{{"/x/Photos/2023/b.jpg", "Photos/2023/b.jpg", 7}, {"/y/r.pdf", "r.pdf", 0}};
    Json files = msg::hello("abc123", "Мак", items, "https://l", "текст");
    EXPECT_EQ(files["kind"], "files");
    // "p" carries the whole relative path and "n" just its last component: Photos/2023/b.jpg gives
    // b.jpg. The sender's local path, /x/Photos/2023/b.jpg, does not appear in the message.
    EXPECT_EQ(
        files["items"],
        Json::parse(R"([{"n":"b.jpg","s":7,"p":"Photos/2023/b.jpg"},{"n":"r.pdf","s":0,"p":"r.pdf"}])"));
    EXPECT_FALSE(files.contains("url") || files.contains("text"));

    Json link = msg::hello("abc123", "Мак", {}, "https://l", "текст");
    EXPECT_EQ(link,
              Json::parse(R"({"t":"hello","id":"abc123","name":"Мак","kind":"link","url":"https://l"})"));

    Json text = msg::hello("abc123", "Мак", {}, "", "");
    EXPECT_EQ(text, Json::parse(R"({"t":"hello","id":"abc123","name":"Мак","kind":"text","text":""})"));
}

// The line and the dumped object must stay identical, so a member added to one builder has to be
// added to the other. The library's object sorts its keys, which is why the expected members stand
// in alphabetical order.
TEST(Hello, LineBytesAreThoseOfADumpedObject) {
    std::vector<SendItem> items{{"/x/П/a\"b.txt", "П/a\"b.txt", 7}, {"/y/r", "r", 0}};
    struct Case {
        std::vector<SendItem> items;
        std::string link, text, line;
    };
    const Case cases[] = {
        {items, "", "",
         R"({"id":"abc123","items":[{"n":"a\"b.txt","p":"П/a\"b.txt","s":7},{"n":"r","p":"r","s":0}],)"
         R"("kind":"files","name":"Мак\n","t":"hello"})"
         "\n"},
        {{},
         "https://l",
         "",
         R"({"id":"abc123","kind":"link","name":"Мак\n","t":"hello","url":"https://l"})"
         "\n"},
        {{},
         "",
         "a\u0001\xff",
         R"({"id":"abc123","kind":"text","name":"Мак\n","t":"hello","text":"a\u0001�"})"
         "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msg::helloLine("abc123", "Мак\n", c.items, c.link, c.text), c.line);
        Json object = msg::hello("abc123", "Мак\n", c.items, c.link, c.text);
        // The replace handler matters here, because by default dump() throws on text that is not
        // valid UTF-8. The newline is added by hand since dump() writes none, while helloLine
        // already ends with one.
        EXPECT_EQ(object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", c.line);
    }
}

TEST(Hello, StringsAreEscapedAsTheLibraryDumpsThem) {
    std::string every;
    // Covers the control characters, the quote, the backslash and 0x7F. Zero is left to a case of
    // its own below.
    for (int c = 1; c < 0x80; ++c) every += char(c);
    // The string with a zero byte needs its length spelled out, 3 + 1 + 6 = 10, or it would stop
    // at "nul". The ill-formed sequences fail in different ways, and for each the number of
    // replacement characters must equal the library's.
    const std::string cases[] = {
        every,
        std::string("nul\0inside", 10),
        "Привет, \"мир\"\n\t😀 中文 \xEF\xBF\xBD",
        "\xC3\x28 broken",        // invalid second byte
        "\xE0\x80\x80 overlong",  // overlong
        "\xED\xA0\x80 surrogate",
        "tail cut \xF0\x9F\x98",
        "\xF4\x90\x80\x80 past the range",
        "\x80 lone continuation",
    };
    for (const auto& text : cases) {
        // The same text goes into both "name" and "text", so both places where the line takes in
        // free text are compared.
        const std::string expected =
            Json{{"id", "i"}, {"kind", "text"}, {"name", text}, {"t", "hello"}, {"text", text}}.dump(
                -1, ' ', false, Json::error_handler_t::replace) +
            "\n";
        EXPECT_EQ(msg::helloLine("i", text, {}, "", text), expected) << text;
    }
}

// The sender checks the finished line against the receiver's limits, so that a list that is too
// big fails on the sending side with a message that says why.
TEST(Hello, SenderRefusesWhatTheReceiverWouldNotRead) {
    struct Case {
        std::string line;
        const char* error;
    };
    const std::size_t objects = kMaxLineContainers;
    std::string many = "{[";
    // The byte limit includes the newline: kMaxLineBytes - 1 letters plus "\n" fill it exactly and
    // pass, and one more letter fails. Braces and brackets share one count, so a full count of "["
    // followed by a single "{" is one too many. None of these lines is valid JSON, which shows
    // that the check does not depend on parsing.
    const Case cases[] = {
        {std::string(kMaxLineBytes - 1, 'x') + "\n", nullptr},
        {std::string(kMaxLineBytes, 'x') + "\n",
         "список слишком велик: приветствие длиннее 64 МиБ, столько получатель не примет"},
        {std::string(objects, '{'), nullptr},
        {std::string(objects, '[') + "{",
         "список слишком велик: в приветствии больше 400000 элементов, столько получатель не примет"},
    };
    for (const auto& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(msg::checkFitsReceiver(c.line));
            continue;
        }
        try {
            msg::checkFitsReceiver(c.line);
            ADD_FAILURE() << "accepted " << c.line.size();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Reading straight from the line must keep the meaning a parsed object would have, including for
// repeated, nested and misplaced members.
TEST(Hello, ReadStraightFromTheLineLikeTheParsedObject) {
    struct Case {
        const char* line;
        const char* error;  // nullptr: parses
        bool isHello;
        std::size_t files;
    };
    // The last of several equal keys counts: "t":"hello" followed by "t":5 is no hello, and the
    // second "items" gives 2 files. An "items" inside another member is ignored, and one element
    // that is not an object empties the whole list. The cut-off object has 13 bytes, so the error
    // points at byte 14, just past its end.
    const Case cases[] = {
        {R"({"t":"hello","t":5})", nullptr, false, 0},
        {R"({"t":5,"t":"hello"})", nullptr, true, 0},
        {R"({"t":"hello","items":[{"p":"a"}],"items":[{"p":"b"},{"p":"c"}]})", nullptr, true, 2},
        {R"({"t":"hello","items":[{"p":"a","x":{"p":"q","s":3}}],"kind":"text"})", nullptr, true, 0},
        {R"({"t":"hello","items":[{"p":"a"},[]]})", nullptr, true, 0},
        {R"({"t":"hello","nested":{"items":[{"p":"a"}]}})", nullptr, true, 0},
        {R"([{"t":"hello"}])", "Ошибка протокола: JSON не объект", false, 0},
        {R"("hello")", "Ошибка протокола: JSON не объект", false, 0},
        {R"({"t":"hello",)", "Ошибка протокола: строка не в формате JSON (байт 14)", false, 0},
    };
    for (const auto& c : cases) {
        if (c.error) {
            try {
                msg::readHello(c.line);
                ADD_FAILURE() << c.line;
            } catch (const ProtoErr& e) {
                EXPECT_EQ(e.description(), c.error) << c.line;
            }
            continue;
        }
        // An object that is not a hello is still read without an error. The caller has to look at
        // isHello.
        msg::Hello h = msg::readHello(c.line);
        EXPECT_EQ(h.isHello, c.isHello) << c.line;
        EXPECT_EQ(h.files.size(), c.files) << c.line;
    }
    // Values as the library reads them, whichever parser took the line.
    struct Value {
        std::string line;
        std::string name;
        std::int64_t size;
    };
    // A hundred nested arrays under an unused key must be passed over without losing the "items"
    // that follow them.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // A size of 18446744073709551615 does not fit in 64 signed bits and is read as -1 instead of
    // failing here. Negative numbers, fractions and exponent forms become 0, even 1e3, whose value
    // is whole. Spaces between tokens and a leading byte order mark are accepted.
    const Value values[] = {
        {R"({"name":"\u00e9\ud83d\ude00\n\/","items":[{"p":"a","s":-0}]})", "é😀\n/", 0},
        {R"({"name":"x","items":[{"p":"a","s":18446744073709551615}]})", "x", -1},
        {R"({"name":"x","items":[{"p":"a","s":9223372036854775807}]})", "x", 9223372036854775807},
        {R"({"name":"x","items":[{"p":"a","s":-9223372036854775808}]})", "x", 0},
        {R"({"name":"x","items":[{"p":"a","s":1.5}]})", "x", 0},
        {R"({"name":"x","items":[{"p":"a","s":1e3}]})", "x", 0},
        {R"( {"name" : "x" , "deep":)" + deep + R"(, "items" : [ {"p":"a","s":7} ] } )", "x", 7},
        {"\xEF\xBB\xBF"
         R"({"name":"bom","items":[{"p":"a","s":2}]})",
         "bom", 2},
    };
    for (const auto& v : values) {
        msg::Hello h = msg::readHello(v.line);
        EXPECT_EQ(h.name, v.name) << v.line;
        // An ASSERT, because the next line indexes the first file and would read out of bounds on
        // an empty list.
        ASSERT_EQ(h.files.size(), 1u) << v.line;
        EXPECT_EQ(h.files[0].size, v.size) << v.line;
    }
    // Errors the quick parser leaves to the library.
    for (const char* bad :
         {R"({"name":"\ud83d"})", "{\"name\":\"\xC3\x28\"}", R"({"s":01})", R"({"a":1,})"}) {
        EXPECT_THROW(msg::readHello(bad), ProtoErr) << bad;
    }
    // The same parse error as the parser's own objects report.
    try {
        // The parse throws while the failure message is still being put together, so a failure is
        // recorded only if the broken text is accepted.
        ADD_FAILURE() << Json::parse(std::string_view(R"({"t":"hello",)")).dump();
    } catch (const Json::parse_error& e) {
        EXPECT_EQ(e.byte, 14u);
    }
}

TEST(Hello, ReceiverDefaultsForMissingOrMistypedMembers) {
    struct Case {
        const char* line;
        const char* name;
        const char* kind;
        std::vector<std::pair<std::string, std::int64_t>> files;
        const char* url;
        const char* text;
    };
    // A path comes from "p" if that is a string, else from "n", else it is "file":
    // {"p":7,"n":"n2"} gives n2. A size given as a string counts 0. An unknown kind is kept as it
    // came, together with its text, and a link without a "url" stays a link with an empty one.
    const Case cases[] = {
        {R"({"t":"hello"})", "Неизвестно", "files", {}, "", ""},
        {R"({"t":"hello","name":5,"kind":"files","items":"x"})", "Неизвестно", "files", {}, "", ""},
        {R"({"kind":"files","t":"hello","extra":1,"items":[{"p":"a/b","s":3,"n":"zz"}]})",
         "Неизвестно",
         "files",
         {{"a/b", 3}},
         "",
         ""},
        {R"({"t":"hello","items":[{"n":"only-n","s":"9"},{"s":4},{"p":7,"n":"n2","s":1.5}]})",
         "Неизвестно",
         "files",
         {{"only-n", 0}, {"file", 4}, {"n2", 0}},
         "",
         ""},
        {R"({"t":"hello","items":[{"p":"a"},3]})", "Неизвестно", "files", {}, "", ""},
        {R"({"t":"hello","items":[{"p":"neg","s":-5}]})", "Неизвестно", "files", {{"neg", 0}}, "", ""},
        {R"({"t":"hello","name":"Аня","kind":"link"})", "Аня", "link", {}, "", ""},
        {R"({"t":"hello","kind":"link","url":"https://x","items":[{"p":"a"}]})",
         "Неизвестно",
         "link",
         {},
         "https://x",
         ""},
        {R"({"t":"hello","kind":"weird","text":"hi"})", "Неизвестно", "weird", {}, "", "hi"},
        // A size that is a number but no integer counts 0, however far out of range it lies.
        {R"({"t":"hello","items":[{"p":"a","s":1e400},{"p":"b","s":2},{"p":"c","s":-1E-400},)"
         R"({"p":"d","s":123456789012345678901234567890},{"p":"e","s":2.5e3}]})",
         "Неизвестно",
         "files",
         {{"a", 0}, {"b", 2}, {"c", 0}, {"d", 0}, {"e", 0}},
         "",
         ""},
        // Only what the kind uses is kept.
        {R"({"t":"hello","text":"unused","url":"u","items":[{"p":"a"}]})",
         "Неизвестно",
         "files",
         {{"a", 0}},
         "",
         ""},
        {R"({"t":"hello","kind":"link","url":"https://x","text":"unused"})",
         "Неизвестно",
         "link",
         {},
         "https://x",
         ""},
        {R"({"t":"hello","kind":"text","url":"u","text":"t","items":[{"p":"a"}]})",
         "Неизвестно",
         "text",
         {},
         "",
         "t"},
    };
    for (const auto& c : cases) {
        auto h = msg::readHello(c.line);
        EXPECT_EQ(h.name, c.name) << c.line;
        EXPECT_EQ(h.kind, c.kind) << c.line;
        EXPECT_EQ(h.url, c.url) << c.line;
        EXPECT_EQ(h.text, c.text) << c.line;
        // Reduced to path and size pairs, which compare as a whole, including their order.
        std::vector<std::pair<std::string, std::int64_t>> got;
        for (const auto& f : h.files) got.emplace_back(f.path, f.size);
        EXPECT_EQ(got, c.files) << c.line;
    }
}

TEST(Hello, ALinkPastItsBoundIsATextAndNothingUnusedIsKept) {
    for (const std::size_t length : {msg::kMaxLinkBytes, msg::kMaxLinkBytes + 1}) {
        // The prefix is 20 bytes long, so the whole link has exactly the length under test.
        const std::string url = "https://example.org/" + std::string(length - 20, 'x');
        const auto h = msg::readHello(R"({"t":"hello","kind":"link","url":")" + url + R"("})");
        // One byte past the bound moves the same string from url to text and changes the kind.
        // Nothing is cut off and nothing is refused.
        const bool isLink = length <= msg::kMaxLinkBytes;
        EXPECT_EQ(h.kind, isLink ? msg::kKindLink : msg::kKindText) << length;
        EXPECT_EQ(h.url, isLink ? url : "") << length;
        EXPECT_EQ(h.text, isLink ? "" : url) << length;
    }
    // A files hello carrying a long text holds only its list.
    const std::string text(1 << 20, 't');
    // The text is 1 MiB and the list holds one short entry, so staying below 1024 bytes proves
    // that the text was let go.
    const auto h = msg::readHello(R"({"t":"hello","text":")" + text + R"(","items":[{"p":"a.bin","s":1}]})");
    EXPECT_LT(h.keptBytes(), 1024u);
}

// The edge is INT64_MAX: 0x7FFFFFFFFFFFFFFF passes and the next value throws.
TEST(Sizes, FieldsAndTotalsMustFitSigned64Bits) {
    EXPECT_EQ(msg::checkedSize(0), 0);
    EXPECT_EQ(msg::checkedSize(0x7FFFFFFFFFFFFFFFull), INT64_MAX);
    EXPECT_THROW(msg::checkedSize(0x8000000000000000ull), ProtoErr);
    EXPECT_THROW(msg::checkedSize(UINT64_MAX), ProtoErr);

    // Reads and adds up in one step, so a ProtoErr from either half satisfies the checks below.
    auto total = [](const char* line) { return msg::totalOf(msg::readHello(line).files); };
    EXPECT_EQ(total(R"({"t":"hello","items":[{"s":1},{"s":2}]})"), 3);
    EXPECT_EQ(total(R"({"t":"hello","items":[{"s":9223372036854775807}]})"), INT64_MAX);
    // Each size fits by itself, but INT64_MAX + 1 does not, so the addition has to be checked as
    // well as the fields.
    EXPECT_THROW(total(R"({"t":"hello","items":[{"s":9223372036854775807},{"s":1}]})"), ProtoErr);
    EXPECT_THROW(total(R"({"t":"hello","items":[{"s":9223372036854775808}]})"), ProtoErr);
}

// An array holding "ack" or a missing "t" must give false and not throw. For use in messages,
// typeText still yields something printable: "?" when there is no type, and the dumped value when
// it is not a string.
TEST(Types, OnlyAStringTypeMatches) {
    EXPECT_TRUE(msg::isType(Json::parse(R"({"t":"ack"})"), msg::kAck));
    EXPECT_FALSE(msg::isType(Json::parse(R"({"t":["ack"]})"), msg::kAck));
    EXPECT_FALSE(msg::isType(Json::parse(R"({})"), msg::kAck));
    EXPECT_EQ(msg::typeText(Json::parse(R"({})")), "?");
    EXPECT_EQ(msg::typeText(Json::parse(R"({"t":1})")), "1");
}

// A hello long enough to keep a connection's thread busy is parsed on the executor given for it;
// a short one is read in place. `away` runs only while this test runs it, so that whatever was
// handed to it is counted.
TEST(Hello, OnlyALongHelloIsParsedAwayFromTheConnection) {
    test::IoThreads io;
    auto pair = test::connectedPair(io);
    // Both ends need the same secret; the flag passed with it differs between them.
    std::vector<std::uint8_t> secret(32, 7);
    pair.client->enableCrypto(secret, true);
    pair.server->enableCrypto(secret, false);
    struct Case {
        const char* name;
        std::size_t textBytes;
        bool away;
    };
    const Case cases[] = {{"short", 100, false}, {"long", 2u << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text(c.textBytes, 't');
        const std::string line = msg::helloLine("bbbbbb", "S", {}, "", text);
        auto sent = asio::co_spawn(
            pair.client->c->strand(),
            pair.client->sendBlocking({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}),
            asio::use_future);
        // No thread runs this context, so work handed to it waits until the loop below picks it
        // up.
        asio::io_context away;
        // Without the guard, run_one_for would find no work at first and stop the context. Later
        // calls would then return at once, and a long hello would never be parsed.
        auto busy = asio::make_work_guard(away);
        auto hello = asio::co_spawn(pair.server->c->strand(),
                                    msg::recvHello(*pair.server, away.get_executor()), asio::use_future);
        std::size_t ran = 0;
        // The future is polled, not waited on: blocking here would hang on a long hello, since
        // this thread is the one that has to run its parsing.
        while (hello.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            ran += away.run_one_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(ran > 0, c.away);
        EXPECT_EQ(hello.get().text, text);
        // Waits for the sender before "line" goes out of scope, because the coroutine was given a
        // pointer into it. It also rethrows an error from sending.
        sent.get();
    }
}

}  // namespace
}  // namespace lobbit
