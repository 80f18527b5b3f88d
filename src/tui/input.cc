#include "tui/input.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>

#include "tui/text.h"

namespace zelk::tui {

namespace {

std::atomic<int> nextID{1};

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
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
    if (!err) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool IsSpace(char32_t c) { return c == U' ' || c == U'\t'; }

}  // namespace

TextInput::TextInput() : id_(nextID.fetch_add(1)) {}

Cmd TextInput::Focus() {
  focused_ = true;
  cursorOn_ = true;
  ++tag_;
  return BlinkCmd();
}

void TextInput::Blur() {
  focused_ = false;
  ++tag_;
}

std::string TextInput::Value() const { return Encode(value_); }

void TextInput::SetValue(std::string_view value) {
  value_.clear();
  pos_ = 0;
  Insert(Decode(value));
}

void TextInput::SetPosition(int pos) { pos_ = std::clamp(pos, 0, static_cast<int>(value_.size())); }

Cmd TextInput::BlinkCmd() const {
  BlinkMsg m{id_, tag_};
  return Cmd::Timer(kBlink, [m](std::chrono::system_clock::time_point) { return Msg(m); });
}

void TextInput::Insert(std::u32string_view text) {
  std::u32string t(text);
  if (charLimit > 0) {
    int room = charLimit - static_cast<int>(value_.size());
    if (room <= 0) return;
    if (static_cast<int>(t.size()) > room) t.resize(static_cast<std::size_t>(room));
  }
  value_.insert(static_cast<std::size_t>(pos_), t);
  pos_ += static_cast<int>(t.size());
}

bool TextInput::Key(const KeyMsg& k) {
  const std::string& n = k.name;
  auto size = static_cast<int>(value_.size());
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
    int i = pos_;
    while (i > 0 && IsSpace(value_[static_cast<std::size_t>(i - 1)])) --i;
    while (i > 0 && !IsSpace(value_[static_cast<std::size_t>(i - 1)])) --i;
    value_.erase(static_cast<std::size_t>(i), static_cast<std::size_t>(pos_ - i));
    pos_ = i;
  } else if (n == "tab") {
    std::string v = Value();
    for (const std::string& s : suggestions) {
      if (s.size() > v.size() && s.starts_with(v)) {
        SetValue(s);
        break;
      }
    }
  } else {
    return false;
  }
  return true;
}

std::pair<TextInput, Cmd> TextInput::Update(const Msg& msg) const {
  TextInput next = *this;
  if (const auto* b = std::any_cast<BlinkMsg>(&msg)) {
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
  if (value_.empty()) {
    std::u32string ph = Decode(placeholder);
    if (focused_ && cursorOn_) {
      std::string first = ph.empty() ? " " : Encode(ph.substr(0, 1));
      out += cursorStyle.Render(first);
      if (ph.size() > 1) out += placeholderStyle.Render(Encode(ph.substr(1)));
    } else {
      out += placeholderStyle.Render(placeholder);
    }
    return out;
  }
  // The shown window: `width` cells that keep the cursor in view.
  int start = 0;
  int end = static_cast<int>(value_.size());
  if (width > 0) {
    auto cells = [&](int a, int b) {
      return Width(
          Encode(std::u32string_view(value_).substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a))));
    };
    // Room for the cursor cell at the end.
    while (start < pos_ && cells(start, pos_) + 1 > width) ++start;
    end = start;
    while (end < static_cast<int>(value_.size()) && cells(start, end + 1) + (end + 1 > pos_ ? 0 : 1) <= width) ++end;
    if (end < pos_) end = pos_;
  }
  std::u32string_view v(value_);
  out += Encode(v.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos_ - start)));
  if (pos_ < static_cast<int>(value_.size())) {
    std::string at = Encode(v.substr(static_cast<std::size_t>(pos_), 1));
    out += (focused_ && cursorOn_) ? cursorStyle.Render(at) : at;
    if (end > pos_ + 1)
      out += Encode(v.substr(static_cast<std::size_t>(pos_ + 1), static_cast<std::size_t>(end - pos_ - 1)));
  } else if (focused_ && cursorOn_) {
    out += cursorStyle.Render(" ");
  }
  return out;
}

}  // namespace zelk::tui
