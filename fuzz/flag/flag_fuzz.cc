// Parses arbitrary argument lists (words split at NUL bytes) with a flag set
// of every kind, and checks that failures carry a message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flag/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The list starts with one empty word and each NUL byte opens a new one, so "a\0\0b" gives the
  // three words "a", "", "b", and input without a NUL byte is a single word.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string output;
  zelk::flag::FlagSet fs("fuzz", {.output = [&](std::string_view s) { output += s; }});
  bool b = false;
  std::string s;
  std::int64_t n = 0;
  std::chrono::nanoseconds d{};
  std::vector<std::string> list, commas;
  fs.BoolVar(&b, "b", false, "a `flag`");
  fs.StringVar(&s, "s", "x", "text");
  fs.IntVar(&n, "n", 1, "number");
  fs.DurationVar(&d, "d", std::chrono::seconds(1), "duration");
  fs.StringListVar(&list, "l", "list");
  fs.CommaListVar(&commas, "c", "comma list");
  // This callback fails only on an empty value, and the bool one below only on anything but
  // "true", so parsing reaches both the accepting and the failing path of each.
  fs.Func("f", "func", [](std::string_view v) {
    return v.empty() ? zelk::base::Error::New("empty") : zelk::base::Error();
  });
  fs.BoolFunc("bf", "bool func", [](std::string_view v) {
    return v == "true" ? zelk::base::Error() : zelk::base::Error::New("no");
  });
  zelk::base::Error err = fs.Parse(args);
  // A failed parse must name its reason; an empty message aborts, so libFuzzer keeps the input.
  if (err && err.Text().empty()) std::abort();
  // Leftover arguments can only come from the given words, so more of them than words is a
  // failure.
  if (fs.Args().size() > args.size()) std::abort();
  std::int64_t parsed = 0;
  (void)zelk::flag::ParseInt(args.front(), parsed);
  return 0;
}
