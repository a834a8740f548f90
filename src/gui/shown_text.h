// What a window shows of a text: its printable characters and line feeds.
#pragma once

#include <string>
#include <string_view>

namespace korvalume {

/// The text without its control characters: a line feed stays, a tab becomes a blank, and every
/// other one (a carriage return, the C0 and C1 ranges, DEL) is dropped, so that a message whose
/// lines end in CR LF or "\n\r" shows its lines and no stray signs between them.
std::u16string ShownText(std::u16string_view text);

}  // namespace korvalume
