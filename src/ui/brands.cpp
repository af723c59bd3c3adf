/*
 * Guesses a device's maker from its advertised name and derives from that the icon kind and second
 * line of its row. Both go through brandForName, which lower-cases the name and takes the first
 * table entry with a key found in it. A name that matches nothing gets the generic phone, unless
 * the peer is recognised as a computer first.
 */
#include "ui/brands.hpp"

#include <QLocale>

namespace lobbit::ui {

// Built at the first call and then shared. An earlier entry wins: "Xiaomi POCO" yields Xiaomi,
// though "poco" occurs in it too. New keys must be lower case, and short ones can match inside
// unrelated words; the trailing space in "lg " narrows that, so a name of just "LG" does not
// match.
const std::vector<BrandEntry>& brandTable() {
    static const std::vector<BrandEntry> table = {
        {{"Samsung", "S", "142C8C"}, {"samsung", "galaxy", "sm-a", "sm-g"}},
        {{"Xiaomi", "Mi", "FF6900"},
         {"xiaomi", "redmi", "mi ", "mi10", "mi11", "mi12", "mi13", "mi14", "2106", "2201", "2304", "m200",
          "m1908", "2312", "2311"}},
        {{"POCO", "P", "FF7A00"}, {"poco"}},
        {{"OnePlus", "1", "EB0028"}, {"oneplus", "cph2", "in20", "in5", "le21", "kbh", "jbr5", "pkx1"}},
        {{"Google", "G", "4285F4"}, {"pixel", "google", "nexus"}},
        {{"Huawei", "H", "CF0A2C"},
         {"huawei", "hma",  "ele-", "mar-", "ana-", "lio-", "jdy-", "fig-", "bne-", "cdy-", "arr-", "noh-",
          "par-",   "sea-", "adm-", "agt-", "bah2", "bah3", "web-", "mga-", "emi-", "fla-", "dub-", "mob-"}},
        {{"Honor", "N", "00A9B0"}, {"honor"}},
        {{"realme", "M", "FFC800"}, {"realme", "rmx"}},
        {{"OPPO", "O", "008C5A"}, {"oppo", "pbbm", "pgam", "phmm", "pjx1"}},
        {{"vivo", "V", "4D5FEF"}, {"vivo", "iqoo", "v19", "v20", "v21", "v22", "v23"}},
        {{"Motorola", "M", "0062B0"}, {"motorola", "moto "}},
        {{"Nokia", "N", "124191"}, {"nokia"}},
        {{"Sony", "S", "111111"}, {"sony", "xq-"}},
        {{"ASUS", "A", "0071C5"}, {"asus", "zenfone", "rog phone"}},
        {{"Nothing", QString(QChar(0x25CB)), "111111"}, {"nothing"}},
        {{"LG", "L", "A50034"}, {"lg "}},
        {{"Meizu", "M", "008577"}, {"meizu"}},
        {{"Lenovo", "N", "E2202E"}, {"lenovo", "zuk"}},
        {{"Tecno", "T", "E33E2C"}, {"tecno"}},
        {{"Infinix", "N", "00B0B8"}, {"infinix"}},
        {{"ZTE", "Z", "0066B2"}, {"zte", "nubia"}},
    };
    return table;
}

namespace {
// Full Unicode lower-casing, not only ASCII (QString::toLower maps one code point at a time).
QString lowered(const QString& s) {
    return QLocale::c().toLower(s);
}
}  // namespace

std::optional<Brand> brandForName(const QString& name) {
    const QString lower = lowered(name);
    for (const auto& entry : brandTable())
        for (const auto& key : entry.keys)
            if (lower.contains(key)) return entry.brand;
    return std::nullopt;
}

// "#FF6900" and "FF6900" give the same colour; "F60", an empty string or six characters that are
// not hex digits give the grey.
QColor colorFromHex(QString hex) {
    if (hex.startsWith('#')) hex.remove(0, 1);
    // Six digits only: the shorter and longer forms QColor also reads are no brand's colour.
    const QColor colour = hex.size() == 6 ? QColor::fromString(QLatin1Char('#') + hex) : QColor();
    return colour.isValid() ? colour : QColor(142, 142, 147);  // else the system grey
}

PeerIconKind peerIconKind(const PeerInfo& peer) {
    // A stated system outranks the name. The name is searched for signs of a computer only when
    // `os` is empty, so a peer with another system and "mac" in its name goes on to the maker
    // test.
    if (peer.os == "mac") return PeerIconKind::computer;
    const QString name = lowered(QString::fromStdString(peer.name));
    if (peer.os.empty() && (name.contains("mac") || name.endsWith(".local"))) return PeerIconKind::computer;
    return brandForName(QString::fromStdString(peer.name)) ? PeerIconKind::badge : PeerIconKind::phone;
}

// "Pixel 7" gives "Google · Wi-Fi · Bonjour"; without a known maker the first part is left out.
// The system is not looked at here, so a computer whose name contains a key gets that maker as
// well.
QString brandSubtitle(const PeerInfo& peer) {
    if (auto b = brandForName(QString::fromStdString(peer.name))) return b->name + " · Wi-Fi · Bonjour";
    return QStringLiteral("Wi-Fi · Bonjour");
}

}  // namespace lobbit::ui
