#include "connection/errors.hpp"

#include "connection/crypto.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace lobbit {
namespace {

bool hasLatinLetter(const std::string& text) {
    for (unsigned char ch : text)
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
    return false;
}

// Every errno that opening, creating, writing and closing files and folders, or connecting,
// sending and receiving on a socket can give: a user reads each of them in Russian.
TEST(ErrorTexts, EverySystemErrorATransferCanMeetIsRussian) {
    const int codes[] = {
        ECONNREFUSED, EHOSTUNREACH, ENETUNREACH,  ENETDOWN,  ENETRESET, EHOSTDOWN,  ETIMEDOUT,
        ECONNRESET,   ECONNABORTED, EPIPE,        ENOTCONN,  ESHUTDOWN, EADDRINUSE, EADDRNOTAVAIL,
        EAFNOSUPPORT, EPROTO,       ENOBUFS,      ENOSPC,    EDQUOT,    EFBIG,      EOVERFLOW,
        EACCES,       EPERM,        EROFS,        ENOENT,    EEXIST,    EISDIR,     ENOTDIR,
        ELOOP,        EMLINK,       ENAMETOOLONG, EILSEQ,    EIO,       EREMOTEIO,  EUCLEAN,
        ESTALE,       ENXIO,        ENODEV,       ENOMEDIUM, EBUSY,     ETXTBSY,    EMFILE,
        ENFILE,       ENOMEM,       EAGAIN,       EINTR,     EINVAL,    EBADF,      EOPNOTSUPP,
        ECANCELED,
    };
    for (int code : codes) {
        for (const std::error_category* category : {&std::generic_category(), &std::system_category()}) {
            const std::string text = describe(std::system_error(code, *category));
            EXPECT_FALSE(text.empty()) << std::strerror(code);
            EXPECT_FALSE(hasLatinLetter(text)) << std::strerror(code) << ": " << text;
        }
    }
}

TEST(ErrorTexts, ChosenTextsAndTheFileNamedAfterThem) {
    struct Case {
        int code;
        const char* context;
        const char* text;
    };
    const Case cases[] = {
        {EFBIG, "big.iso", "файл слишком велик для этой файловой системы: big.iso"},
        {EROFS, "/media/ro/Lobbit", "папка доступна только для чтения: /media/ro/Lobbit"},
        {ELOOP, "escape", "на пути символическая ссылка: escape"},
        {ENOSPC, "", "на диске нет места"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(ContextError(c.code, c.context)), c.text);
    }
}

TEST(ErrorTexts, OnlyAContextErrorNamesWhatItConcerns) {
    // A plain system error's what() may end like a named one; it still names nothing.
    const std::system_error plain(ENOSPC, std::generic_category(), "big.iso");
    EXPECT_EQ(describe(plain), "на диске нет места");
    EXPECT_EQ(describe(ContextError(ENOSPC, "big.iso")), "на диске нет места: big.iso");
    EXPECT_EQ(describe(ContextError(make_error_code(Errc::fileChanged), "a.txt")),
              "файл изменился во время отправки: a.txt");
}

// A peer's low-order key makes the library fail the agreement; its English reason
// ("error:1C8000A4:Provider routines::failed during derivation") is not what a user reads.
TEST(ErrorTexts, TheCryptoLibrarysReasonsAreRussian) {
    auto mine = crypto::X25519::generate();
    for (std::uint8_t first : {0x00, 0x01}) {
        std::array<std::uint8_t, crypto::kX25519Size> lowOrder{};
        lowOrder[0] = first;
        try {
            mine.agree(lowOrder);
            ADD_FAILURE() << "a low-order key was taken";
        } catch (const CryptoError& e) {
            EXPECT_EQ(describe(e),
                      "Ошибка шифрования: согласование ключей не удалось: ключ собеседника недопустим");
        }
    }
    EXPECT_EQ(describe(CryptoError("блок слишком велик для шифра")),
              "Ошибка шифрования: блок слишком велик для шифра");
}

}  // namespace
}  // namespace lobbit
