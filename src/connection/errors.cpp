/*
 * Turns failures into the Russian text shown to users. describe() picks a branch by the
 * exception's dynamic type; system errors go on to describeCode(), which looks at the category and
 * then at the errno table, while crypto errors get a reason appended when the library's code has a
 * known one. The lookup tables return nullptr for values they do not cover, and the caller then
 * falls back to other wording or leaves the detail out. The file also supplies the error category
 * that lets Errc values travel as std::error_code.
 */
#include "connection/errors.hpp"

#include "connection/proto_err.hpp"

#include <openssl/err.h>
#include <openssl/proverr.h>
#include <asio/error.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>

namespace lobbit {

namespace {

class LobbitCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "lobbit"; }
    std::string message(int code) const override {
        // There is no default label, so a compiler that warns about unhandled enumerators can
        // point out a new Errc without a text. A number outside the enum falls through to the
        // general answer below.
        switch (static_cast<Errc>(code)) {
            case Errc::connectTimeout:
                return "устройство не отвечает: соединение не установлено вовремя";
            case Errc::idleTimeout:
                return "устройство перестало отвечать: нет данных слишком долго";
            case Errc::fileChanged:
                return "файл изменился во время отправки";
            case Errc::noAddress:
                return "устройство не найдено в сети";
        }
        return "неизвестная ошибка";
    }
};

// Russian texts for every error a transfer can meet on its sockets and files; anything else
// keeps the system's own wording.
const char* russianErrno(int code) {
    // Each value may appear only once. On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals
    // EOPNOTSUPP, so adding either alias as a case would not compile.
    switch (code) {
        case ECONNREFUSED:
            return "соединение отклонено";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "узел недоступен";
        case ENETDOWN:
            return "сеть недоступна";
        case ENETRESET:
            return "сеть сбросила соединение";
        case EHOSTDOWN:
            return "узел выключен";
        case ETIMEDOUT:
            return "время ожидания истекло";
        case ECONNRESET:
            return "соединение сброшено";
        case ECONNABORTED:
            return "соединение прервано";
        case EPIPE:
            return "соединение разорвано";
        case ENOTCONN:
            return "соединение не установлено";
        case ESHUTDOWN:
            return "соединение уже закрыто";
        case EADDRINUSE:
            return "порт уже занят";
        case EADDRNOTAVAIL:
            return "адрес недоступен на этом компьютере";
        case EAFNOSUPPORT:
            return "этот вид адресов не поддерживается";
        case EPROTO:
            return "ошибка сетевого протокола";
        case ENOBUFS:
            return "не хватает сетевых буферов";
        case ENOSPC:
            return "на диске нет места";
        case EDQUOT:
            return "превышена дисковая квота";
        case EFBIG:
            return "файл слишком велик для этой файловой системы";
        case EOVERFLOW:
            return "файл слишком велик для этой операции";
        case EACCES:
        case EPERM:
            return "нет доступа";
        case EROFS:
            return "папка доступна только для чтения";
        case ENOENT:
            return "файл или папка не найдены";
        case EEXIST:
            return "файл уже существует";
        case EISDIR:
            return "это папка, а не файл";
        case ENOTDIR:
            return "на пути стоит файл, а не папка";
        case ELOOP:
            return "на пути символическая ссылка";
        case EMLINK:
            return "в папке слишком много вложенных папок";
        case ENAMETOOLONG:
            return "слишком длинное имя";
        case EILSEQ:
            return "недопустимые символы в имени";
        case EIO:
            return "ошибка ввода-вывода";
        case EREMOTEIO:
            return "ошибка ввода-вывода на удалённом диске";
        case EUCLEAN:
            return "файловая система повреждена";
        case ESTALE:
            return "файл на сетевом диске больше недоступен";
        case ENXIO:
        case ENODEV:
            return "устройство недоступно";
        case ENOMEDIUM:
            return "носитель не вставлен";
        case EBUSY:
            return "устройство или ресурс заняты";
        case ETXTBSY:
            return "файл занят";
        case EMFILE:
        case ENFILE:
            return "слишком много открытых файлов";
        case ENOMEM:
            return "недостаточно памяти";
        case EAGAIN:
            return "ресурс временно недоступен";
        case EINTR:
            return "операция прервана сигналом";
        case EINVAL:
            return "недопустимое значение";
        case EBADF:
            return "неверный дескриптор файла";
        case EOPNOTSUPP:
            return "операция не поддерживается";
        case ECANCELED:
            return "операция отменена";
        default:
            return nullptr;
    }
}

// What the library's reasons a transfer can meet mean; the rest adds nothing a user could act on.
const char* russianCryptoReason(unsigned long code) {
    // Reason numbers are assigned separately by each OpenSSL library, so the same number can mean
    // something else elsewhere; the library is checked before the reason. Code 0 marks an error
    // raised without a library cause.
    if (code == 0 || ERR_GET_LIB(code) != ERR_LIB_PROV) return nullptr;
    switch (ERR_GET_REASON(code)) {
        case PROV_R_FAILED_DURING_DERIVATION:  // X25519 refuses a low-order key: no shared secret
            return "ключ собеседника недопустим";
        case PROV_R_INVALID_KEY:
        case PROV_R_INVALID_KEY_LENGTH:
            return "недопустимый ключ";
        case PROV_R_TAG_NOT_SET:
        case PROV_R_INVALID_TAG:
            return "данные повреждены или подделаны";
        default:
            return nullptr;
    }
}

// Tests particular codes before whole categories. End of stream and failed name lookups are not
// errno values, so they need their own branches ahead of the table. End of stream borrows
// ProtoErr's text for a closed connection, so both read alike to the user.
std::string describeCode(const std::error_code& ec) {
    if (ec.category() == lobbitCategory()) return ec.message();
    if (ec == asio::error::eof) return ProtoErr::closed().description();
    if (ec == asio::error::operation_aborted) return "операция отменена";
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
        return "узел не найден";
    // All three categories can carry errno numbers, but categories compare by identity, so each
    // has to be named. The numbers of other categories must not reach the table, where they would
    // match unrelated texts.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        ec.category() == asio::system_category()) {
        if (const char* text = russianErrno(ec.value())) return text;
    }
    return ec.message();
}

}  // namespace

const std::error_category& lobbitCategory() {
    // One shared object is essential, since error codes are equal only when they refer to the same
    // category instance. The static is built once, on the first call, even if several threads
    // arrive together.
    static const LobbitCategory category;
    return category;
}

// Found by argument-dependent lookup when a std::error_code is built from an Errc, which the
// is_error_code_enum specialization in the header allows. Errc::fileChanged becomes value 3 in the
// lobbit category. The enum starts at 1 because 0 in an error_code means no error.
std::error_code make_error_code(Errc e) {
    return {static_cast<int>(e), lobbitCategory()};
}

// The order of the tests matters where one type derives from another: the first match wins, so a
// derived type must come before its base. Types not listed keep their own what().
std::string describe(const std::exception& e) {
    if (auto* p = dynamic_cast<const ProtoErr*>(&e)) return p->description();
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
        std::string text = describeCode(s->code());
        // ContextError is a system_error, so it is recognised inside this branch and its context
        // follows the reason. ENOENT with the context "a.txt" reads "файл или папка не найдены:
        // a.txt".
        if (auto* c = dynamic_cast<const ContextError*>(s); c && !c->context().empty())
            text += ": " + c->context();
        return text;
    }
    // parse_error derives from the general JSON exception tested next, so it has to come first.
    // Its text gives only the byte position rather than the library's English message.
    if (auto* j = dynamic_cast<const nlohmann::json::parse_error*>(&e))
        return "Ошибка протокола: строка не в формате JSON (байт " + std::to_string(j->byte) + ")";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return std::string("Ошибка JSON: ") + e.what();
    if (auto* c = dynamic_cast<const CryptoError*>(&e)) {
        std::string text = std::string("Ошибка шифрования: ") + c->what();
        // The suffix appears only for reasons in the table; otherwise our own text stands alone,
        // without a bare number.
        if (const char* why = russianCryptoReason(c->libraryCode())) text += ": " + std::string(why);
        return text;
    }
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "недостаточно памяти";
    return e.what();
}

// An exception_ptr can be inspected only by rethrowing it, so this does that and passes the caught
// object to the overload above. A null pointer, or a thrown value not derived from std::exception,
// ends at the general text.
std::string describe(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return describe(ex);
    } catch (...) {
    }
    return "неизвестная ошибка";
}

void reportEscaped(const char* task, std::exception_ptr e) {
    // A null pointer means the task ended normally, and nothing is printed.
    if (e) std::fprintf(stderr, "lobbit: %s: %s\n", task, describe(e).c_str());
}

}  // namespace lobbit
