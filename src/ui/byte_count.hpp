// Sizes in file-size style, one rendering for both numbers of a transfer row.
#pragma once

#include <QString>

#include <cstdint>

namespace lobbit::ui {

QString byteCount(std::int64_t bytes);

}  // namespace lobbit::ui
