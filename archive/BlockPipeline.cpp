#include "archive/BlockPipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "archive/BlockCoder.h"

namespace ombrel {

namespace {

SourceEntry OpenEntry(platform::FileSystem& fs, platform::SourceOpener& opener, const SourceRoots& roots,
                      const std::string& path, std::unique_ptr<platform::ReadableFile>& file) {
  file.reset();
  SourceEntry entry;
  // Opened first and asked what it is after: a path looked up once. One that is no longer a
  // regular file counts as missing, as one that is gone.
  auto opened = opener.Open(path, roots.RootLength(path));
  if (!opened.ok()) {
    // Nothing at all at the path (not even a link): gone.
    entry.kind = fs.Stat(path, platform::ArchiveBit::kSkip).ok() ? SourceEntry::kOpenFailed : SourceEntry::kMissing;
    entry.error = opened.status().message();
    return entry;
  }
  entry.kind = SourceEntry::kOpenFailed;
  auto info = (*opened)->Info();
  if (!info.ok()) {
    entry.error = info.status().message();
    return entry;
  }
  if (!info->isRegular) {
    entry.kind = SourceEntry::kMissing;
    entry.error = "cannot read " + path + ": it is no longer a regular file";
    return entry;
  }
  entry.kind = SourceEntry::kOpened;
  entry.dosTime = info->dosTime;
  entry.size = info->size;
  entry.modifiedNanoseconds = info->modifiedNanoseconds;
  entry.changedNanoseconds = info->changedNanoseconds;
  entry.device = info->device;
  entry.inode = info->inode;
  file = std::move(*opened);
  return entry;
}

// After the last read of an entry: whether the file is still as it was when it was opened (a
// write meanwhile moves its change time; growth its size).
bool ChangedSinceOpened(platform::ReadableFile& file, const SourceEntry& entry) {
  auto now = file.Info();
  return !now.ok() || now->size != entry.size || now->modifiedNanoseconds != entry.modifiedNanoseconds ||
         now->changedNanoseconds != entry.changedNanoseconds || now->device != entry.device ||
         now->inode != entry.inode;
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
  SequentialSource(platform::FileSystem& fs, const SourceRoots& roots, const PathList& paths, int level)
      : fs_(fs), roots_(roots), opener_(fs.NewSourceOpener()), paths_(paths), coder_(level) {}

  SourceEntry NextEntry() override {
    SourceEntry entry;
    if (next_ < paths_.size()) entry = OpenEntry(fs_, *opener_, roots_, paths_[next_++], file_);
    remaining_ = static_cast<std::int64_t>(entry.size);
    current_ = entry;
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
    if (block->kind != SourceBlock::kCoded || remaining_ <= 0) {
      block->changed = block->kind == SourceBlock::kShrunk || ChangedSinceOpened(*file_, current_);
      file_.reset();
    }
    return block;
  }

  void Recycle(std::unique_ptr<SourceBlock> block) override { spare_ = std::move(block); }

 private:
  platform::FileSystem& fs_;
  const SourceRoots& roots_;
  std::unique_ptr<platform::SourceOpener> opener_;
  const PathList& paths_;
  std::size_t next_ = 0;
  SourceEntry current_;
  BlockCoder coder_;
  std::unique_ptr<platform::ReadableFile> file_;
  std::int64_t remaining_ = 0;
  std::unique_ptr<SourceBlock> spare_;
};

// Entries and blocks travel between the threads in batches: the reader fills a batch of up to
// kBatchBlocks blocks and kBatchEntries entries without holding the lock, a worker codes a whole
// batch, and the consumer takes its items one by one. Handing over one batch instead of every
// block spares most of the lock traffic and thread wake-ups, which cost as much as coding a
// block on a virtual machine.
constexpr std::size_t kBatchBlocks = 16;
constexpr std::size_t kBatchEntries = 64;

class PipelinedSource : public BlockSource {
 public:
  PipelinedSource(platform::FileSystem& fs, const SourceRoots& roots, const PathList& paths, int level,
                  int workers, std::size_t maxBlocks)
      : fs_(fs),
        roots_(roots),
        paths_(paths),
        batchBlocks_(std::clamp<std::size_t>(maxBlocks / 4, 1, kBatchBlocks)),
        maxBlocks_(std::max(maxBlocks, batchBlocks_)),
        level_(level) {
    // Stored blocks cost nothing to code: the reader codes them itself, sparing the hand-over.
    if (level == 0) {
      readerCoder_ = std::make_unique<BlockCoder>(level);
    } else {
      for (int k = 0; k < (workers < 1 ? 1 : workers); ++k) {
        workers_.emplace_back([this, level] { WorkerLoop(level); });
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
    Item* item = WaitForFront(lock);
    if (item == nullptr) return SourceEntry{};
    SourceEntry entry = item->entry;
    PopFront();
    return entry;
  }

  std::unique_ptr<SourceBlock> NextBlock() override {
    std::unique_lock lock(mutex_);
    Item* item = WaitForFront(lock);
    if (item == nullptr || !item->block) {
      auto failed = std::make_unique<SourceBlock>();
      failed->kind = SourceBlock::kReadFailed;
      return failed;
    }
    std::unique_ptr<SourceBlock> block = std::move(item->block);
    PopFront();
    --blocksHeld_;
    const bool space = readerWaiting_ && blocksHeld_ + batchBlocks_ <= maxBlocks_;
    lock.unlock();
    if (space) spaceCv_.notify_one();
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
  };
  struct Batch {
    std::vector<Item> items;
    std::size_t next = 0;  // the first item not yet taken
    bool done = false;     // every block is coded
  };

  static void CodeBatch(BlockCoder& coder, Batch& batch) {
    for (Item& item : batch.items) {
      if (item.block) CodeBlock(coder, *item.block);
    }
  }

  // The consumer's next item, once its batch is coded; none when the reader has finished and
  // everything was taken.
  Item* WaitForFront(std::unique_lock<std::mutex>& lock) {
    while (!((!ordered_.empty() && ordered_.front().done) || (ordered_.empty() && readerDone_))) {
      // Rather than sleep while the batch it needs is coded, the consumer codes a waiting batch
      // itself: a thread that sleeps and wakes costs about as much as coding a block.
      if (work_.empty()) {
        readyCv_.wait(lock);
        continue;
      }
      Batch* batch = work_.front();
      work_.pop_front();
      lock.unlock();
      if (!consumerCoder_) consumerCoder_ = std::make_unique<BlockCoder>(level_);
      CodeBatch(*consumerCoder_, *batch);
      lock.lock();
      batch->done = true;
    }
    if (ordered_.empty()) return nullptr;
    Batch& front = ordered_.front();
    return &front.items[front.next];
  }

  void PopFront() {
    Batch& front = ordered_.front();
    if (++front.next == front.items.size()) ordered_.pop_front();
  }

  // Reserves buffers for a batch once there is room for a whole one; false when cancelled.
  bool ReserveBatch() {
    std::unique_lock lock(mutex_);
    readerWaiting_ = true;
    spaceCv_.wait(lock, [this] { return cancelled_ || blocksHeld_ + batchBlocks_ <= maxBlocks_; });
    readerWaiting_ = false;
    if (cancelled_) return false;
    blocksHeld_ += batchBlocks_;
    for (std::size_t k = 0; k < batchBlocks_ && !spare_.empty(); ++k) {
      reserved_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    return true;
  }

  std::unique_ptr<SourceBlock> ReservedBuffer() {
    if (reserved_.empty()) return std::make_unique<SourceBlock>();
    auto block = std::move(reserved_.back());
    reserved_.pop_back();
    return block;
  }

  // Hands the batch over (to a worker when it has blocks to code) and gives back the buffers
  // it reserved but did not use.
  void Push(Batch batch, std::size_t blocksUsed, bool reserved) {
    if (batch.items.empty() && !reserved) return;
    const bool needsCoding = blocksUsed > 0 && !readerCoder_;
    {
      std::lock_guard lock(mutex_);
      if (reserved) {
        blocksHeld_ -= batchBlocks_ - blocksUsed;
        for (auto& buffer : reserved_) spare_.push_back(std::move(buffer));
        reserved_.clear();
      }
      if (batch.items.empty()) return;
      batch.done = !needsCoding;
      ordered_.push_back(std::move(batch));
      if (needsCoding) work_.push_back(&ordered_.back());
    }
    if (needsCoding) {
      workCv_.notify_one();
    } else {
      readyCv_.notify_one();
    }
  }

  void ReaderLoop() {
    std::unique_ptr<platform::SourceOpener> opener = fs_.NewSourceOpener();
    std::unique_ptr<platform::ReadableFile> file;
    Batch batch;
    std::size_t blocksUsed = 0;
    std::size_t entries = 0;
    bool reserved = false;
    auto handOver = [&] {
      Push(std::move(batch), blocksUsed, reserved);
      batch = Batch();
      blocksUsed = 0;
      entries = 0;
      reserved = false;
    };
    for (std::size_t k = 0; k < paths_.size(); ++k) {
      const std::string path = paths_[k];
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
      }
      Item entryItem;
      entryItem.entry = OpenEntry(fs_, *opener, roots_, path, file);
      std::int64_t remaining = static_cast<std::int64_t>(entryItem.entry.size);
      const SourceEntry opened = entryItem.entry;
      batch.items.push_back(std::move(entryItem));
      while (file && remaining > 0) {
        if (!reserved) {
          if (!ReserveBatch()) return;
          reserved = true;
        }
        std::unique_ptr<SourceBlock> block = ReservedBuffer();
        ReadBlock(*file, *block, remaining);
        const bool coded = block->kind == SourceBlock::kCoded;
        if (!coded || remaining <= 0) {
          block->changed = block->kind == SourceBlock::kShrunk || ChangedSinceOpened(*file, opened);
        }
        if (coded && readerCoder_) CodeBlock(*readerCoder_, *block);
        Item blockItem;
        blockItem.block = std::move(block);
        batch.items.push_back(std::move(blockItem));
        if (++blocksUsed == batchBlocks_) handOver();
        if (!coded) break;
      }
      file.reset();
      if (++entries >= kBatchEntries) handOver();
    }
    handOver();
    {
      std::lock_guard lock(mutex_);
      readerDone_ = true;
    }
    readyCv_.notify_one();
  }

  void WorkerLoop(int level) {
    BlockCoder coder(level);
    std::unique_lock lock(mutex_);
    while (true) {
      workCv_.wait(lock, [this] { return cancelled_ || !work_.empty(); });
      if (cancelled_) return;
      Batch* batch = work_.front();
      work_.pop_front();
      lock.unlock();
      CodeBatch(coder, *batch);
      lock.lock();
      batch->done = true;
      if (&ordered_.front() == batch) readyCv_.notify_one();
    }
  }

  platform::FileSystem& fs_;
  const SourceRoots& roots_;
  const PathList& paths_;
  const std::size_t batchBlocks_;
  const std::size_t maxBlocks_;
  const int level_;
  std::unique_ptr<BlockCoder> consumerCoder_;  // the consumer's, made when it first codes

  std::mutex mutex_;
  std::condition_variable workCv_;   // work_ has batches, or cancelled
  std::condition_variable readyCv_;  // the front batch is done, or the reader finished
  std::condition_variable spaceCv_;  // room for a batch, or cancelled
  std::deque<Batch> ordered_;        // batches in collection order; deque keeps addresses
  std::deque<Batch*> work_;          // batches waiting for a worker
  std::vector<std::unique_ptr<SourceBlock>> spare_;
  std::size_t blocksHeld_ = 0;       // blocks reserved by the reader and not yet taken
  bool readerWaiting_ = false;
  bool cancelled_ = false;
  bool readerDone_ = false;

  // The reader's own: buffers reserved for the batch it fills, and the level-0 coder.
  std::vector<std::unique_ptr<SourceBlock>> reserved_;
  std::unique_ptr<BlockCoder> readerCoder_;
  std::vector<std::thread> workers_;
  std::thread reader_;
};

// Paths a thread of MeasureSources takes at a time: enough to make the shared counter cheap.
constexpr std::size_t kMeasureChunk = 64;

}  // namespace

void SourceRoots::Add(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  roots_.push_back(std::move(folder));
}

std::size_t SourceRoots::RootLength(std::string_view path) const {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t folder = slash == std::string_view::npos ? 0 : (slash == 0 ? 1 : slash);
  // The innermost source folder that holds the path: what the user named, as named.
  std::size_t best = 0;
  for (const std::string& root : roots_) {
    if (root.size() <= best || root.size() > folder || path.compare(0, root.size(), root) != 0) continue;
    if (root != "/" && path[root.size()] != '/') continue;
    best = root.size();
  }
  return best == 0 ? folder : best;
}

std::vector<SourceEntry> MeasureSources(platform::FileSystem& fs, const SourceRoots& roots,
                                        const PathList& paths, std::size_t begin, std::size_t end,
                                        int threads) {
  std::vector<SourceEntry> entries(end - begin);
  std::atomic<std::size_t> next{0};
  auto measure = [&] {
    std::unique_ptr<platform::SourceOpener> opener = fs.NewSourceOpener();
    std::unique_ptr<platform::ReadableFile> file;
    for (std::size_t first; (first = next.fetch_add(kMeasureChunk)) < entries.size();) {
      const std::size_t last = std::min(entries.size(), first + kMeasureChunk);
      for (std::size_t k = first; k < last; ++k) {
        entries[k] = OpenEntry(fs, *opener, roots, std::string(paths[begin + k]), file);
        file.reset();
      }
    }
  };
  const std::size_t helpers = std::min<std::size_t>(threads > 1 ? threads - 1 : 0,
                                                    entries.size() / kMeasureChunk);
  std::vector<std::thread> pool;
  for (std::size_t k = 0; k < helpers; ++k) pool.emplace_back(measure);
  measure();
  for (std::thread& thread : pool) thread.join();
  return entries;
}

std::unique_ptr<BlockSource> NewSequentialSource(platform::FileSystem& fs, const SourceRoots& roots,
                                                 const PathList& paths, int level) {
  return std::make_unique<SequentialSource>(fs, roots, paths, level);
}

std::unique_ptr<BlockSource> NewPipelinedSource(platform::FileSystem& fs, const SourceRoots& roots,
                                                const PathList& paths, int level, int workers,
                                                std::size_t maxBlocks) {
  return std::make_unique<PipelinedSource>(fs, roots, paths, level, workers, maxBlocks);
}

}  // namespace ombrel
