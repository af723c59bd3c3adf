/*
 * Builds the Russian text for a protocol error once, at construction, so that what() can return a
 * pointer without allocating.
 */
#include "connection/proto_err.hpp"

namespace lobbit {

namespace {
std::string describeKind(ProtoErr::Kind kind, const std::string& message) {
    switch (kind) {
        case ProtoErr::Kind::bad:
            // Only this kind shows its message.
            return "Ошибка протокола: " + message;
        case ProtoErr::Kind::closed:
            return "Соединение закрыто";
        case ProtoErr::Kind::rejected:
            return "Получатель отклонил передачу";
        case ProtoErr::Kind::cancelled:
            return "Отменено";
        case ProtoErr::Kind::busy:
            return "Получатель занят: он уже принимает много передач, попробуйте позже";
    }
    return "Ошибка";
}
}  // namespace

// description_ reads message_, so it must stay declared after it: members initialise in
// declaration order.
ProtoErr::ProtoErr(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description_(describeKind(kind_, message_)) {}

}  // namespace lobbit
