#include "archive/PathList.h"

#include <cstring>
#include <functional>

namespace ombrel {

namespace {

std::uint64_t HashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

std::string_view PathList::At(std::size_t k) const {
  const std::uint64_t position = positions_[k];
  const char* start = chunks_[position >> 32].get() + (position & 0xFFFFFFFFu);
  return std::string_view(start, std::strlen(start));
}

std::string_view PathList::operator[](std::size_t k) const {
  if (hasFront_) {
    if (k == 0) return front_;
    --k;
  }
  return At(k);
}

std::size_t PathList::Find(std::string_view path, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t k = hash & mask;
  while (slots_[k] != 0 && At(slots_[k] - 1) != path) k = (k + 1) & mask;
  return k;
}

bool PathList::Contains(std::string_view path) const {
  return !slots_.empty() && slots_[Find(path, HashOf(path))] != 0;
}

bool PathList::Add(std::string_view path) {
  // The index is kept at most three quarters full.
  if ((positions_.size() + 1) * 4 > slots_.size() * 3) Grow();
  const std::size_t slot = Find(path, HashOf(path));
  if (slots_[slot] != 0) return false;
  const std::size_t need = path.size() + 1;
  if (chunks_.empty() || used_ + need > chunkSizes_.back()) {
    const std::size_t size = need > kChunkSize ? need : kChunkSize;
    chunks_.push_back(std::make_unique<char[]>(size));
    chunkSizes_.push_back(size);
    used_ = 0;
  }
  char* at = chunks_.back().get() + used_;
  std::memcpy(at, path.data(), path.size());
  at[path.size()] = '\0';
  positions_.push_back(static_cast<std::uint64_t>(chunks_.size() - 1) << 32 | used_);
  used_ += need;
  slots_[slot] = static_cast<std::uint32_t>(positions_.size());
  return true;
}

void PathList::Grow() {
  slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t n = 0; n < positions_.size(); ++n) {
    std::size_t k = HashOf(At(n)) & mask;
    while (slots_[k] != 0) k = (k + 1) & mask;
    slots_[k] = static_cast<std::uint32_t>(n + 1);
  }
}

void PathList::Clear() {
  chunks_.clear();
  chunkSizes_.clear();
  used_ = 0;
  positions_.clear();
  slots_.clear();
  slots_.shrink_to_fit();
  front_.clear();
  hasFront_ = false;
}

}  // namespace ombrel
