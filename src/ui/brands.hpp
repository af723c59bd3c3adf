// Device makers as a device's advertised name gives them away, and the icon of a device row.
#pragma once

#include "discovery/net_event.hpp"

#include <QColor>
#include <QString>

#include <optional>
#include <vector>

namespace lobbit::ui {

struct Brand {
    QString name;
    QString mark;  // drawn on the badge
    QString hex;   // RRGGBB
    bool operator==(const Brand&) const = default;
};

struct BrandEntry {
    Brand brand;
    std::vector<QString> keys;  // lower case, matched as substrings; order matters
};

// The 21 known makers in the order in which they are tried.
const std::vector<BrandEntry>& brandTable();

// The first maker one of whose keys occurs in the lower-cased name.
std::optional<Brand> brandForName(const QString& name);

// "RRGGBB" or "#RRGGBB" as an opaque sRGB colour; grey for anything else.
QColor colorFromHex(QString hex);

enum class PeerIconKind { computer, badge, phone };

// What a device row shows for the peer: a computer, its maker's badge or a generic phone.
PeerIconKind peerIconKind(const PeerInfo& peer);

// The second line of a device row.
QString brandSubtitle(const PeerInfo& peer);

}  // namespace lobbit::ui
