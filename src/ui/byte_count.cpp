#include "ui/byte_count.hpp"

#include <QLocale>

namespace lobbit::ui {

QString byteCount(std::int64_t bytes) {
    // The window speaks Russian: Russian units with a decimal comma, one decimal past a kilobyte.
    static const QLocale ru(QLocale::Russian, QLocale::Russia);
    if (bytes < 1000) return ru.toString(bytes) + QStringLiteral(" байт");
    static const char* const units[] = {"КБ", "МБ", "ГБ", "ТБ", "ПБ", "ЭБ"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 999.95 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    return ru.toString(value, 'f', 1) + ' ' + QString::fromUtf8(units[unit]);
}

}  // namespace lobbit::ui
