#include "archive/BlockPipeline.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "archive/BlockCoder.h"

namespace ombrel {

namespace {

SourceEntry OpenEntry(platform::FileSystem& fs, const std::string& path,
                      std::unique_ptr<platform::ReadableFile>& file) {
  file.reset();
  SourceEntry entry;
  if (!fs.FileExists(path)) return entry;
  entry.kind = SourceEntry::kOpenFailed;
  auto opened = fs.OpenForRead(path);
  if (!opened.ok()) return entry;
  auto info = (*opened)->Info();
  if (!info.ok()) return entry;
  entry.kind = SourceEntry::kOpened;
  entry.dosTime = info->dosTime;
  entry.size = info->size;
  file = std::move(*opened);
  return entry;
}

// Reads the next block into `block`; the remaining size goes down by what was read.
void ReadBlock(platform::ReadableFile& file, SourceBlock& block, std::int64_t& remaining) {
  auto read = file.Read(block.input.data(), kBlockSize);
  block.lengthWord = 0;
  if (!read.ok()) {
    block.kind = SourceBlock::kReadFailed;
    block.count = 0;
  } else if (*read == 0) {
    block.kind = SourceBlock::kShrunk;
    block.count = 0;
  } else {
    block.kind = SourceBlock::kCoded;
    block.count = *read;
    remaining -= static_cast<std::int64_t>(*read);
  }
}

void CodeBlock(BlockCoder& coder, SourceBlock& block) {
  if (block.kind != SourceBlock::kCoded) return;
  if (!coder.Code(block.input.data(), block.count, block.output.data(), block.lengthWord)) {
    block.kind = SourceBlock::kCodingFailed;
  }
}

class SequentialSource : public BlockSource {
 public:
  SequentialSource(platform::FileSystem& fs, std::vector<std::string> paths, int zlibLevel)
      : fs_(fs), paths_(std::move(paths)), coder_(zlibLevel) {}

  SourceEntry NextEntry() override {
    SourceEntry entry;
    if (next_ < paths_.size()) entry = OpenEntry(fs_, paths_[next_++], file_);
    remaining_ = static_cast<std::int64_t>(entry.size);
    return entry;
  }

  std::unique_ptr<SourceBlock> NextBlock() override {
    std::unique_ptr<SourceBlock> block = spare_ ? std::move(spare_) : std::make_unique<SourceBlock>();
    if (!file_) {
      block->kind = SourceBlock::kReadFailed;
      return block;
    }
    ReadBlock(*file_, *block, remaining_);
    CodeBlock(coder_, *block);
    if (block->kind != SourceBlock::kCoded || remaining_ <= 0) file_.reset();
    return block;
  }

  void Recycle(std::unique_ptr<SourceBlock> block) override { spare_ = std::move(block); }

 private:
  platform::FileSystem& fs_;
  std::vector<std::string> paths_;
  std::size_t next_ = 0;
  BlockCoder coder_;
  std::unique_ptr<platform::ReadableFile> file_;
  std::int64_t remaining_ = 0;
  std::unique_ptr<SourceBlock> spare_;
};

class PipelinedSource : public BlockSource {
 public:
  PipelinedSource(platform::FileSystem& fs, std::vector<std::string> paths, int zlibLevel,
                  int workers, std::size_t maxBlocks)
      : fs_(fs), paths_(std::move(paths)), maxBlocks_(maxBlocks < 1 ? 1 : maxBlocks) {
    // Stored blocks cost nothing to code: the reader codes them itself, sparing the hand-over.
    if (zlibLevel == 0) {
      readerCoder_ = std::make_unique<BlockCoder>(zlibLevel);
    } else {
      for (int k = 0; k < (workers < 1 ? 1 : workers); ++k) {
        workers_.emplace_back([this, zlibLevel] { WorkerLoop(zlibLevel); });
      }
    }
    reader_ = std::thread([this] { ReaderLoop(); });
  }

  ~PipelinedSource() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    workCv_.notify_all();
    spaceCv_.notify_all();
    reader_.join();
    for (std::thread& worker : workers_) worker.join();
  }

  SourceEntry NextEntry() override {
    std::unique_lock lock(mutex_);
    readyCv_.wait(lock, [this] { return !ordered_.empty() || readerDone_; });
    if (ordered_.empty()) return SourceEntry{};
    Item item = std::move(ordered_.front());
    ordered_.pop_front();
    return item.entry;
  }

  std::unique_ptr<SourceBlock> NextBlock() override {
    std::unique_lock lock(mutex_);
    readyCv_.wait(lock, [this] {
      return (!ordered_.empty() && ordered_.front().done) || (ordered_.empty() && readerDone_);
    });
    if (ordered_.empty() || !ordered_.front().block) {
      auto failed = std::make_unique<SourceBlock>();
      failed->kind = SourceBlock::kReadFailed;
      return failed;
    }
    std::unique_ptr<SourceBlock> block = std::move(ordered_.front().block);
    ordered_.pop_front();
    --blocksHeld_;
    lock.unlock();
    spaceCv_.notify_one();
    return block;
  }

  void Recycle(std::unique_ptr<SourceBlock> block) override {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(block));
  }

 private:
  struct Item {
    SourceEntry entry;
    std::unique_ptr<SourceBlock> block;  // none for an entry item
    bool done = true;
  };

  // Takes a block buffer once fewer than maxBlocks_ are held; none when cancelled.
  std::unique_ptr<SourceBlock> TakeBuffer() {
    std::unique_lock lock(mutex_);
    spaceCv_.wait(lock, [this] { return cancelled_ || blocksHeld_ < maxBlocks_; });
    if (cancelled_) return nullptr;
    ++blocksHeld_;
    if (!spare_.empty()) {
      auto block = std::move(spare_.back());
      spare_.pop_back();
      return block;
    }
    lock.unlock();
    return std::make_unique<SourceBlock>();
  }

  void Push(Item item, bool needsCoding) {
    {
      std::lock_guard lock(mutex_);
      item.done = !needsCoding;
      ordered_.push_back(std::move(item));
      if (needsCoding) work_.push_back(&ordered_.back());
    }
    if (needsCoding) {
      workCv_.notify_one();
    } else {
      readyCv_.notify_one();
    }
  }

  void ReaderLoop() {
    std::unique_ptr<platform::ReadableFile> file;
    for (const std::string& path : paths_) {
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) break;
      }
      Item entryItem;
      entryItem.entry = OpenEntry(fs_, path, file);
      std::int64_t remaining = static_cast<std::int64_t>(entryItem.entry.size);
      Push(std::move(entryItem), false);
      while (file && remaining > 0) {
        std::unique_ptr<SourceBlock> block = TakeBuffer();
        if (!block) return;
        ReadBlock(*file, *block, remaining);
        const bool coded = block->kind == SourceBlock::kCoded;
        if (coded && readerCoder_) CodeBlock(*readerCoder_, *block);
        Item blockItem;
        blockItem.block = std::move(block);
        Push(std::move(blockItem), coded && !readerCoder_);
        if (!coded) break;
      }
      file.reset();
    }
    {
      std::lock_guard lock(mutex_);
      readerDone_ = true;
    }
    readyCv_.notify_one();
  }

  void WorkerLoop(int zlibLevel) {
    BlockCoder coder(zlibLevel);
    std::unique_lock lock(mutex_);
    while (true) {
      workCv_.wait(lock, [this] { return cancelled_ || !work_.empty(); });
      if (cancelled_) return;
      Item* item = work_.front();
      work_.pop_front();
      lock.unlock();
      CodeBlock(coder, *item->block);
      lock.lock();
      item->done = true;
      if (!ordered_.empty() && &ordered_.front() == item) readyCv_.notify_one();
    }
  }

  platform::FileSystem& fs_;
  const std::vector<std::string> paths_;
  const std::size_t maxBlocks_;

  std::mutex mutex_;
  std::condition_variable workCv_;   // work_ has items, or cancelled
  std::condition_variable readyCv_;  // the front item is done, or the reader finished
  std::condition_variable spaceCv_;  // fewer than maxBlocks_ held, or cancelled
  std::deque<Item> ordered_;         // items in collection order; deque keeps addresses
  std::deque<Item*> work_;           // blocks waiting for a worker
  std::vector<std::unique_ptr<SourceBlock>> spare_;
  std::size_t blocksHeld_ = 0;
  bool cancelled_ = false;
  bool readerDone_ = false;

  std::unique_ptr<BlockCoder> readerCoder_;  // level 0 only
  std::vector<std::thread> workers_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<BlockSource> NewSequentialSource(platform::FileSystem& fs,
                                                 std::vector<std::string> paths, int zlibLevel) {
  return std::make_unique<SequentialSource>(fs, std::move(paths), zlibLevel);
}

std::unique_ptr<BlockSource> NewPipelinedSource(platform::FileSystem& fs,
                                                std::vector<std::string> paths, int zlibLevel,
                                                int workers, std::size_t maxBlocks) {
  return std::make_unique<PipelinedSource>(fs, std::move(paths), zlibLevel, workers, maxBlocks);
}

}  // namespace ombrel
