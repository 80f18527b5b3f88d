// Reusable buffers for a run of datagrams, records or packets handed from
// one layer of a connection to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk::rtc::internal {

// `count` of `items` are filled; the buffers are kept for the next use.
struct Batch {
  std::vector<std::vector<std::uint8_t>> items;
  std::size_t count = 0;

  void Clear() { count = 0; }
  std::vector<std::uint8_t>& Next() {
    if (count == items.size()) items.emplace_back();
    return items[count++];
  }
  void Add(std::span<const std::uint8_t> data) {
    auto& v = Next();
    v.assign(data.begin(), data.end());
  }
  // Appends `data` to the last item while that stays within `limit` bytes,
  // else adds it as an item of its own.
  void Pack(std::span<const std::uint8_t> data, std::size_t limit) {
    if (count > 0 && items[count - 1].size() + data.size() <= limit) {
      auto& last = items[count - 1];
      last.insert(last.end(), data.begin(), data.end());
      return;
    }
    Add(data);
  }
};

}  // namespace zelk::rtc::internal
