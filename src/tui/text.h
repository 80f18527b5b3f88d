// Display width of terminal text, cutting it to a width, and cleaning texts
// that come from pages and browsers before they are drawn.
//
// Widths count terminal cells: a grapheme cluster (ICU's boundaries) is two
// cells when it starts with an East Asian wide or full-width character or
// an emoji shown as an image, none when it is only zero-width characters
// (combining marks, format characters such as joiners, controls), else one.
// Escape sequences (CSI, OSC and the other strings, two-byte escapes) take
// no cells.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::tui {

// The number of cells `text` takes on one line.
int Width(std::string_view text);

// The cells of each code point of `text` (UTF-8 without escape sequences),
// as Width counts them: a grapheme cluster's cells go to its first code
// point, none to the others. One pass, for views that measure many spans
// of one long text.
std::vector<int> CodePointCells(std::string_view text);

// `text` cut to at most `width` cells; escape sequences are kept up to the
// cut, and a text that is cut and held styles or a hyperlink is closed with
// a reset and an empty link, so the cut never leaks a style into what
// follows. A wide character that would straddle the edge is left out.
std::string Truncate(std::string_view text, int width);

// `text` without escape sequences.
std::string StripEscapes(std::string_view text);

// `text` fit to draw on one line: escape sequences are removed whole;
// line feeds, carriage returns and tabs become spaces; other control
// characters (C0, DEL and C1), bidirectional embedding, override and
// isolate characters, and bytes that are not valid UTF-8 are removed.
std::string Clean(std::string_view text);

}  // namespace zelk::tui
