#include "engine/MP3WrapThread.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "engine/ExistingWrap.h"
#include "engine/TempFiles.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Folder.h"
#include "platform/Random.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"

namespace quillop {

namespace {
// Offsets and sizes in the format are 32-bit: the whole result must stay below 4 GiB.
constexpr int64_t MaxResultSize = 0xFFFFFFFFLL;

// Why the result may not take the destination's name, or empty when it may:
// refused before anything is written are a link (a join would replace the link,
// not extend what it points to), a folder or device, a read-only file, a
// held-open file (Windows) and a read-only folder. Later changes are still safe:
// the rename swaps the name itself and fails rather than writing through anything.
String UnfitDestination(const String& dest, LinkKind kind) {
  switch (kind) {
    case LinkKind::Missing:
      break;
    case LinkKind::File:
      if (IsWriteProtected(dest)) return u"is read-only";
      if (IsHeldAgainstReplacing(dest)) return u"is held open by another program";
      break;
    case LinkKind::Folder:
      return u"is a folder";
    case LinkKind::Link:
      return u"is a symbolic link";
    case LinkKind::Other:
      return u"is not a regular file";
  }
  const String folder = ExtractFilePath(dest);
  if (IsWriteProtected(folder.empty() ? String(u".") : folder)) return u"is in a read-only folder";
  return {};
}
}  // namespace

// The working state of one join. Its destructor is the clean-up that runs on
// every way out: files closed, index released, a leftover temporary file removed.
class TMP3WrapperThread::Run {
 public:
  explicit Run(TMP3WrapperThread& worker)
      : w(worker),
        sources(*worker.SourceFiles),
        names(worker.StoredNames.empty() ? sources : worker.StoredNames),
        opened(std::move(worker.OpenedSources)) {
    opened.resize(sources.size());
  }
  ~Run() {
    opened.clear();
    input.reset();
    pending.reset();
  }  // the destination lock goes last, once the temporary file is gone

  // The join; returns the completion status, with the reason for a failure in
  // the worker's FFailure. May still raise what is no stream error (no memory).
  uint32_t Execute();

 private:
  uint32_t Join();          // raises the streams' errors
  uint32_t ReadExisting();  // the checks and index of an existing destination
  // Appends count bytes from `input` to the output chunk by chunk, folding each
  // chunk read back from the output into the CRC. False when cancelled.
  bool CopyChunks(int64_t count);
  void Progress(int64_t pos, int64_t max, uint16_t opCode) {
    if (w.FOnProgress)
      w.FOnProgress(&w, static_cast<uint32_t>(std::min<int64_t>(pos, 0xFFFFFFFF)),
                    static_cast<uint32_t>(std::min<int64_t>(max, 0xFFFFFFFF)), opCode);
  }
  uint32_t Refuse(uint32_t status, TFailedStep step = TFailedStep::None, String reason = {}) {
    w.FProblemFile = w.ResultFile;
    if (step != TFailedStep::None) w.FFailure = {step, w.ResultFile, std::move(reason)};
    return status;
  }
  // Opens a file for reading as `input`; a failure is reported against `name`.
  void OpenInput(const String& name) {
    reading = &name;
    input = std::make_unique<TFileStream>(name, TFileStream::Mode::OpenRead);
  }
  // Folds the output's bytes from `from` to its end into the CRC, read back.
  void FoldOutput(int64_t from) {
    const String* const was = std::exchange(reading, &w.ResultFile);
    crc = StreamCrc32(*output, crc, from, output->Size());
    reading = was;
  }

  TMP3WrapperThread& w;
  TDestinationLock lock;  // first: released after everything else
  const TStringList& sources;
  const TStringList& names;  // what the index records for each source

  std::vector<uint8_t> index;
  int64_t L = 0;
  SplitPointsArray split;
  int oldCount = 0;
  int64_t total = 0;  // bytes to copy, the progress maximum
  int64_t copied = 0;
  uint32_t crc = 0;
  std::vector<int64_t> sourceSizes;

  // The existing destination's audio that is carried over, as file offsets.
  int64_t carryStart = 0, carryEnd = 0;
  std::vector<uint8_t> trailer;  // its ID3v1 trailer, which goes after the closing byte

  const String* reading = nullptr;        // the file a read error concerns, as the user named it
  std::unique_ptr<TPendingFile> pending;  // the result, once created by this run
  // Each source is opened once, when it is measured, and read from that handle.
  std::vector<std::unique_ptr<TFileStream>> opened;
  std::unique_ptr<TFileStream> input;
  TFileStream* output = nullptr;  // pending's
};

uint32_t TMP3WrapperThread::Run::Execute() {
  try {
    return Join();
  } catch (const EStreamError& error) {
    // Which file a failure concerns follows from what failed: a read names the
    // file being read, a write the destination (its temporary file is never seen).
    TFailedStep step = TFailedStep::None;
    if (dynamic_cast<const EFOpenError*>(&error) != nullptr)
      step = TFailedStep::Open;
    else if (dynamic_cast<const EReadError*>(&error) != nullptr)
      step = TFailedStep::Read;
    else if (dynamic_cast<const EWriteError*>(&error) != nullptr)
      step = TFailedStep::Write;
    const String file = step == TFailedStep::Write                        ? w.ResultFile
                        : step != TFailedStep::None && reading != nullptr ? *reading
                                                                          : String();
    w.FFailure = {step, file,
                  FromUtf8(error.Reason().empty() ? std::string(error.what()) : error.Reason())};
    return StatusUnexpected;
  }
}

uint32_t TMP3WrapperThread::Run::Join() {
  const String folder = ExtractFilePath(w.ResultFile);
  // Held until the result has the destination's name: a join onto the same file
  // that started earlier ends first, and this one extends its result. Without a
  // lock to be had (the folder cannot be reached: the join fails later where it
  // would anyway; no lock folder of ours) the join goes on unheld, so that the
  // lock changes no outcome.
  const auto waiting = [this] {
    if (w.FOnWaiting) w.FOnWaiting(&w);
  };
  if (lock.Acquire(
          w.ResultFile, [this] { return !w.Terminated(); }, waiting) ==
      TDestinationLock::Result::Stopped)
    return StatusCancelled;
  const LinkKind kind = GetLinkKind(w.ResultFile);
  if (String unfit = UnfitDestination(w.ResultFile, kind); !unfit.empty())
    return Refuse(StatusCannotRewrite, TFailedStep::Destination, std::move(unfit));
  const bool exists = kind == LinkKind::File;  // links were refused: no second look needed
  w.ID3 = HeaderTemplate;
  L = GetIndexLength(names);
  split.assign(MaxWrappedFiles + 1, 0);

  if (exists) {
    if (const uint32_t status = ReadExisting(); status != StatusOk) return status;
  } else {
    // The count byte and the split-point table hold at most 255 entries.
    if (sources.size() > static_cast<size_t>(MaxWrappedFiles)) return Refuse(StatusTooManyFiles);
    index.assign(static_cast<size_t>(L), 0);
    split[0] = static_cast<uint32_t>(L);
  }

  // Sources are measured once; the copy below takes exactly these sizes, so the
  // index always describes the bytes that follow it.
  int64_t audio = carryEnd - carryStart;
  for (size_t i = 0; i < sources.size(); ++i) {
    reading = &sources[i];
    if (!opened[i])
      opened[i] = std::make_unique<TFileStream>(sources[i], TFileStream::Mode::OpenRead);
    const int64_t size = opened[i]->Size();
    sourceSizes.push_back(size);
    audio += size;
    total += size;
    split[oldCount + i + 1] = split[oldCount + i] + static_cast<uint32_t>(size);
  }
  if (const int64_t size = HeaderSize + L + audio + 1 + static_cast<int64_t>(trailer.size());
      size > MaxResultSize) {
    w.FFailure.ResultSize = size;
    return Refuse(StatusFileTooLarge);
  }

  BuildIndex(index.data(), static_cast<uint32_t>(L), names, oldCount, exists, split);

  RemoveFilesOfEndedJoins();
  try {
    pending = std::make_unique<TPendingFile>(folder, u".mp3", &lock);
  } catch (const EFCreateError& error) {
    // No file may be made beside the destination.
    return Refuse(StatusCannotRewrite, TFailedStep::Write, FromUtf8(error.Reason()));
  }
  output = &pending->Stream();
  // Before any of the old file's bytes go in: a private file's copy stays private.
  if (exists && !output->TakePermissionsOf(w.ResultFile))
    return Refuse(StatusCannotRewrite, TFailedStep::Write, FromUtf8(LastErrorText()));

  const int count = static_cast<int>(sources.size()) + oldCount;
  if (count > 9) w.ID3[TrackTensOffset] = static_cast<uint8_t>('0' + (count / 10) % 10);
  w.ID3[TrackUnitsOffset] = static_cast<uint8_t>('0' + count % 10);
  w.ID3[VersionMajorOffset] = static_cast<uint8_t>(GetVersionChar(WrapVersion, 0));
  w.ID3[VersionMinorOffset] = static_cast<uint8_t>(GetVersionChar(WrapVersion, 2));

  output->WriteBuffer(w.ID3.data(), HeaderSize);
  output->WriteBuffer(index.data(), index.size());
  crc = 0xFFFFFFFF;
  FoldOutput(CrcStartOffset);
  index = {};  // written; not needed any more

  if (exists) {
    OpenInput(w.ResultFile);
    input->Seek(carryStart, SeekOrigin::Begin);
    if (!CopyChunks(carryEnd - carryStart)) return StatusCancelled;
    input.reset();
  }

  for (size_t j = 0; j < sources.size(); ++j) {
    reading = &sources[j];
    input = std::move(opened[j]);
    input->Seek(0, SeekOrigin::Begin);
    if (!CopyChunks(sourceSizes[j])) return StatusCancelled;
    input.reset();
  }

  const uint8_t zero = 0;
  const int64_t before = output->Size();
  output->WriteBuffer(&zero, 1);
  FoldOutput(before);
  if (!trailer.empty()) output->WriteBuffer(trailer.data(), trailer.size());
  crc = ~crc;
  const uint8_t stored[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                             static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  output->Seek(CrcFieldOffset, SeekOrigin::Begin);
  output->WriteBuffer(stored, sizeof stored);
  // The new file reaches the disk before its name moves. Only joins wait for the
  // destination's lock: whatever another program put at a new destination's name
  // meanwhile is not a join's to replace.
  output = nullptr;
  switch (pending->PutInPlace(w.ResultFile, exists)) {
    case MoveResult::Moved:
      break;
    case MoveResult::TargetExists:
      return Refuse(StatusCannotRewrite, TFailedStep::Destination,
                    u"was created by another program during the join");
    case MoveResult::Failed:
      return Refuse(StatusCannotRewrite, TFailedStep::Replace, FromUtf8(LastErrorText()));
  }
  return StatusOk;
}

uint32_t TMP3WrapperThread::Run::ReadExisting() {
  w.FProblemFile = w.ResultFile;
  OpenInput(w.ResultFile);
  TExistingWrap existing;
  const uint32_t status = ReadExistingWrap(
      *input, sources.size(), L,
      [this](int64_t pos, int64_t end) {
        Progress(pos, end, OpVerifyCrc);
        return !w.Terminated();
      },
      existing);
  if (status != StatusOk) return status;
  input.reset();
  total = existing.carryEnd - existing.carryStart;  // only the old entries' bytes are copied
  oldCount = existing.oldCount;
  index = std::move(existing.index);
  L = static_cast<int64_t>(index.size());
  split = std::move(existing.split);
  carryStart = existing.carryStart;
  carryEnd = existing.carryEnd;
  trailer = std::move(existing.trailer);
  return StatusOk;
}

bool TMP3WrapperThread::Run::CopyChunks(int64_t count) {
  for (int64_t pos = 0; pos < count;) {
    const int64_t chunk = std::min<int64_t>(ChunkSize, count - pos);
    const int64_t before = output->Size();
    output->CopyFrom(*input, chunk);
    pos += chunk;
    copied += chunk;
    FoldOutput(before);
    Progress(copied, total, OpCopyData);
    if (w.Terminated()) return false;
  }
  return true;
}

TMP3WrapperThread::TMP3WrapperThread(bool /*CreateSuspended: the platform thread always is*/) {
  Randomize();
}

TMP3WrapperThread::~TMP3WrapperThread() { WaitFor(); }

int TMP3WrapperThread::Wrap(const String& DestFileName, const TStringList& FileList) {
  ResultFile = DestFileName;
  SourceFiles = &FileList;
  FCompleted.store(false, std::memory_order_release);
  return 0;
}

void TMP3WrapperThread::Execute() {
  FProblemFile.clear();
  FFailure = {};
  FCompletedStatus = StatusAlreadyLaunched;
  if (FCompleted.load(std::memory_order_acquire)) return;  // no job was given

  uint32_t status = StatusUnexpected;
  FCompletedStatus = status;
  try {
    Run run(*this);
    status = run.Execute();
  } catch (...) {
    status = StatusUnexpected;  // a failed open, read or write ends the join
  }
  FCompletedStatus = status;
  FCompleted.store(true, std::memory_order_release);
  if (FOnWrapComplete) FOnWrapComplete(this);
}

}  // namespace quillop
