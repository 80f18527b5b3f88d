/*
 * The value of TextInput is kept as UTF-32 code points, so the cursor, the character limit and
 * deletions count characters, not bytes. Decode drops control characters on the way in, and Encode
 * turns the value back into UTF-8. Key edits the value and the cursor. Update copies the input,
 * applies a key or a blink, and renews the tag after any edit, so a timer started earlier no
 * longer matches. Matches are worked out from `suggestions` on each call, and the highlight is
 * stored as the suggestion's text. View cuts a window of `width` cells around the cursor from a
 * single measurement of the value.
 */
#include "tui/input.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "tui/text.h"

namespace zelk::tui {

namespace {

// Gives each input a distinct id; copies made by Update keep their source's id, so a blink finds
// its input again.
std::atomic<int> nextID{1};

// U8_NEXT yields a negative value for an ill-formed sequence, which the `c < 0x20` test also
// drops. C0 controls, DEL and C1 controls are removed as well, so "a\x01b" decodes to "ab".
std::u32string Decode(std::string_view s) {
  std::u32string out;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(b, i, len, c);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) continue;  // broken bytes and controls
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    // U8_APPEND fails for surrogates and values beyond U+10FFFF; such characters are left out.
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
    if (!err) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Only space and tab separate words for ctrl+w and alt+backspace.
bool IsSpace(char32_t c) { return c == U' ' || c == U'\t'; }

// Whether `text` begins with `prefix`, letters compared in any case.
bool FoldedPrefix(std::u32string_view text, std::u32string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Folding one code point at a time compares position by position, so a match needs the same
    // number of characters.
    if (u_foldCase(static_cast<UChar32>(text[i]), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(prefix[i]), U_FOLD_CASE_DEFAULT))
      return false;
  }
  return true;
}

// `s` as the view shows it: what the shared cleaner would remove (the value
// holds no control characters, so that is the bidirectional controls) shows
// as U+FFFD, one cell, so the cursor keeps its place.
std::string Display(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    // Each character is cleaned on its own, so the output keeps one shown character per value
    // position, which the window arithmetic in View relies on.
    std::string one = Encode(std::u32string_view(&c, 1));
    out += Clean(one) == one ? one : std::string("\uFFFD");
  }
  return out;
}

}  // namespace

TextInput::TextInput() : id_(nextID.fetch_add(1)) {}

// With columns 80, indent 4, prompt "> " (2 cells) and want 60, width is clamp(74, 1, 60) = 60;
// with columns 30 it is 24. `std::max(want, 1)` keeps the clamp bounds ordered when `want` is 0 or
// less.
void TextInput::Fit(int want, int columns, int indent) {
  width = want;
  if (columns <= 0) return;
  width = std::clamp(columns - indent - Width(prompt), 1, std::max(want, 1));
}

Cmd TextInput::Focus() {
  focused_ = true;
  cursorOn_ = true;
  // A new tag makes any blink timer from an earlier focus stale, so only the chain started here
  // runs.
  ++tag_;
  return BlinkCmd();
}

void TextInput::Blur() {
  focused_ = false;
  // Renewing the tag keeps a pending timer from restarting its chain if the input is focused again
  // before that timer fires.
  ++tag_;
}

std::string TextInput::Value() const { return Encode(value_); }

void TextInput::SetValue(std::string_view value) {
  value_.clear();
  pos_ = 0;
  // Going through Insert applies the character limit and the control filter, and it leaves the
  // cursor at the end.
  Insert(Decode(value));
}

void TextInput::SetPosition(int pos) { pos_ = std::clamp(pos, 0, static_cast<int>(value_.size())); }

std::vector<std::u32string> TextInput::MatchList() const {
  std::vector<std::u32string> out;
  for (const std::string& s : suggestions) {
    std::u32string d = Decode(s);
    // An empty value matches every suggestion.
    if (FoldedPrefix(d, value_)) out.push_back(std::move(d));
  }
  return out;
}

int TextInput::HighlightIndex(const std::vector<std::u32string>& matches) const {
  auto it = std::find(matches.begin(), matches.end(), highlight_);
  // The highlight is found by its text. If it no longer matches, the first match is used; between
  // equal suggestions, the first one wins.
  return it == matches.end() ? 0 : static_cast<int>(it - matches.begin());
}

std::vector<std::string> TextInput::Matches() const {
  std::vector<std::string> out;
  for (const auto& m : MatchList()) out.push_back(Encode(m));
  return out;
}

std::string TextInput::Highlighted() const {
  auto matches = MatchList();
  if (matches.empty()) return "";
  return Encode(matches[static_cast<std::size_t>(HighlightIndex(matches))]);
}

Cmd TextInput::BlinkCmd() const {
  // The id and tag are captured now; Update accepts the message only if both still match.
  BlinkMsg m{id_, tag_};
  return Cmd::Timer(kBlink, [m](std::chrono::system_clock::time_point) { return Msg(m); });
}

void TextInput::Insert(std::u32string_view text) {
  std::u32string t(text);
  if (charLimit > 0) {
    int room = charLimit - static_cast<int>(value_.size());
    if (room <= 0) return;
    // Text beyond the limit is cut, not rejected. With a limit of 3, a value of "ab" and a paste
    // of "xyz", only "x" is inserted.
    if (static_cast<int>(t.size()) > room) t.resize(static_cast<std::size_t>(room));
  }
  value_.insert(static_cast<std::size_t>(pos_), t);
  pos_ += static_cast<int>(t.size());
}

// Returns true for every key it acts on, even when nothing changes (left at the start). It returns
// false for other keys, and for tab, up and down when they have nothing to do, so Update then
// leaves the blink alone.
bool TextInput::Key(const KeyMsg& k) {
  const std::string& n = k.name;
  auto size = static_cast<int>(value_.size());
  // Enter and tab are kept out of insertion even when they carry text, so tab can complete.
  if (k.paste || (!k.text.empty() && k.name != "enter" && k.name != "tab")) {
    Insert(Decode(k.text));
  } else if (n == "left" || n == "ctrl+b") {
    if (pos_ > 0) --pos_;
  } else if (n == "right" || n == "ctrl+f") {
    if (pos_ < size) ++pos_;
  } else if (n == "home" || n == "ctrl+a") {
    pos_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    pos_ = size;
  } else if (n == "backspace" || n == "ctrl+h") {
    if (pos_ > 0) {
      value_.erase(static_cast<std::size_t>(pos_ - 1), 1);
      --pos_;
    }
  } else if (n == "delete" || n == "ctrl+d") {
    if (pos_ < size) value_.erase(static_cast<std::size_t>(pos_), 1);
  } else if (n == "ctrl+u") {
    value_.erase(0, static_cast<std::size_t>(pos_));
    pos_ = 0;
  } else if (n == "ctrl+k") {
    value_.erase(static_cast<std::size_t>(pos_));
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    // Spaces before the cursor are skipped first, then the word. "a bc" with the cursor at the end
    // becomes "a ".
    int i = pos_;
    while (i > 0 && IsSpace(value_[static_cast<std::size_t>(i - 1)])) --i;
    while (i > 0 && !IsSpace(value_[static_cast<std::size_t>(i - 1)])) --i;
    value_.erase(static_cast<std::size_t>(i), static_cast<std::size_t>(pos_ - i));
    pos_ = i;
  } else if (n == "tab") {
    auto matches = MatchList();
    if (matches.empty()) return false;
    std::u32string take = matches[static_cast<std::size_t>(HighlightIndex(matches))];
    // Taking a match that already equals the value counts as no edit.
    if (take == value_) return false;
    value_.clear();
    pos_ = 0;
    Insert(take);
  } else if (n == "up" || n == "down") {
    auto matches = MatchList();
    if (matches.empty()) return false;
    int count = static_cast<int>(matches.size());
    // Adding count - 1 steps back without a negative modulo. With 2 matches and the highlight on
    // 0, "up" gives (0 + 1) % 2 = 1.
    int at = HighlightIndex(matches) + (n == "down" ? 1 : count - 1);
    highlight_ = matches[static_cast<std::size_t>(at % count)];
  } else {
    return false;
  }
  return true;
}

std::pair<TextInput, Cmd> TextInput::Update(const Msg& msg) const {
  TextInput next = *this;
  if (const auto* b = std::any_cast<BlinkMsg>(&msg)) {
    // Only a blink for this input, focused, with the current tag toggles the cursor. Because each
    // accepted blink renews the tag and sets the next timer, one chain runs at a time.
    if (!focused_ || b->id != id_ || b->tag != tag_) return {next, Cmd{}};
    next.cursorOn_ = !cursorOn_;
    ++next.tag_;
    return {next, next.BlinkCmd()};
  }
  const auto* k = std::any_cast<KeyMsg>(&msg);
  if (!k || !focused_) return {next, Cmd{}};
  if (!next.Key(*k)) return {next, Cmd{}};
  // An edit shows the cursor steadily and restarts the blink.
  next.cursorOn_ = true;
  ++next.tag_;
  return {next, next.BlinkCmd()};
}

std::string TextInput::View() const {
  std::string out = prompt;
  // The rest of the highlighted match, shown after the value while the
  // cursor stands at its end.
  std::u32string rest;
  if (showSuggestions && focused_ && pos_ == static_cast<int>(value_.size())) {
    auto matches = MatchList();
    if (!matches.empty()) {
      const std::u32string& m = matches[static_cast<std::size_t>(HighlightIndex(matches))];
      // Every match begins with the value, letters compared in any case, so the rest starts at the
      // value's length. It is shown in the suggestion's own letters, while the value keeps the
      // typed ones.
      rest = m.substr(value_.size());
    }
  }
  if (value_.empty() && rest.empty()) {
    std::u32string ph = Decode(placeholder);
    if (focused_ && cursorOn_) {
      // When focused with the cursor on, the cursor sits on the placeholder's first character, or
      // on a space if there is no placeholder.
      std::string first = ph.empty() ? " " : Display(ph.substr(0, 1));
      out += cursorStyle.Render(first);
      if (ph.size() > 1) out += placeholderStyle.Render(Display(ph.substr(1)));
    } else {
      out += placeholderStyle.Render(Display(ph));
    }
    return out;
  }
  std::u32string_view v(value_);
  const int n = static_cast<int>(value_.size());
  // The cells before each character, measured in one pass over the value;
  // a grapheme cluster's cells count on its first character.
  std::vector<int> before(static_cast<std::size_t>(n) + 1, 0);
  {
    std::vector<int> each = CodePointCells(Display(v));
    // `measured_` counts the characters measured so tests can check that the cost grows in step
    // with the value's length.
    measured_ += each.size();
    for (int i = 0; i < n; ++i) {
      // A missing entry counts as one cell, so `before` is always filled up to `n`.
      int w = i < static_cast<int>(each.size()) ? each[static_cast<std::size_t>(i)] : 1;
      before[static_cast<std::size_t>(i) + 1] = before[static_cast<std::size_t>(i)] + w;
    }
  }
  // The cells taken by value positions [a, b).
  auto cells = [&](int a, int b) { return before[static_cast<std::size_t>(b)] - before[static_cast<std::size_t>(a)]; };
  // The shown window: `width` cells that keep the cursor in view.
  int start = 0;
  int end = n;
  if (width > 0) {
    // Room for the cursor cell at the end.
    while (start < pos_ && cells(start, pos_) + 1 > width) ++start;
    end = start;
    while (end < n && cells(start, end + 1) + (end + 1 > pos_ ? 0 : 1) <= width) ++end;
    // A character wider than `width` is still shown, so the cursor stays in view.
    if (end < pos_) end = pos_;
  }
  out += Display(v.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos_ - start)));
  if (pos_ < static_cast<int>(value_.size())) {
    std::string at = Display(v.substr(static_cast<std::size_t>(pos_), 1));
    // A hidden cursor leaves the character in plain text.
    out += (focused_ && cursorOn_) ? cursorStyle.Render(at) : at;
    if (end > pos_ + 1)
      out += Display(v.substr(static_cast<std::size_t>(pos_ + 1), static_cast<std::size_t>(end - pos_ - 1)));
  } else if (!rest.empty()) {
    // The cursor stands on the completion's first character; the rest
    // fills what the width leaves.
    std::string first = Display(std::u32string_view(rest).substr(0, 1));
    // With the cursor off, the first character keeps the completion style, so the completion does
    // not blink away.
    out += (focused_ && cursorOn_) ? cursorStyle.Render(first) : completionStyle.Render(first);
    std::string more = Display(std::u32string_view(rest).substr(1));
    // The rest gets whatever width is left after the text before the cursor and the first
    // completion character.
    if (width > 0) more = Truncate(more, std::max(0, width - cells(start, pos_) - Width(first)));
    if (!more.empty()) out += completionStyle.Render(more);
  } else if (focused_ && cursorOn_) {
    out += cursorStyle.Render(" ");
  }
  return out;
}

}  // namespace zelk::tui
