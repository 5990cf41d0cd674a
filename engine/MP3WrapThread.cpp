#include "engine/MP3WrapThread.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ExistingWrap.h"
#include "engine/TempFiles.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"

namespace quillop {

const std::u16string_view TempNameAlphabet =
    u"0123456789abcdefghijklmnopqrstuvwxzy01234567890ABCDEFJHIGKLMNOPQRSTUWVYZX-_$";

String MakeTempFileName(const String& folder, int count) {
  String name = folder;
  for (int k = 0; k < count; ++k)
    name +=
        TempNameAlphabet[static_cast<size_t>(Random(static_cast<int>(TempNameAlphabet.size())))];
  return name + u".mp3";
}

std::unique_ptr<TFileStream> CreateTempFile(const String& folder, String& name) {
  constexpr int attempts = 100;
  for (int attempt = 1;; ++attempt) {
    String candidate = MakeTempFileName(folder, 16);
    try {
      auto file = std::make_unique<TFileStream>(candidate, TFileStream::Mode::CreateNew);
      name = std::move(candidate);
      return file;
    } catch (const EFileExists&) {
      // Somebody else's file: never ours to truncate or delete. Draw again.
      if (attempt == attempts) throw;
    }
  }
}

namespace {
// Offsets and sizes in the format are 32-bit: the whole result must stay below 4 GiB.
constexpr int64_t MaxResultSize = 0xFFFFFFFFLL;

// Whether the result may take the destination's name: refused before anything is
// written are a link (a join would replace the link, not extend what it points
// to), a folder or device, a read-only file, a held-open file (Windows) and a
// read-only folder. Later changes are still safe: the rename swaps the name
// itself and fails rather than writing through anything.
bool DestinationReplaceable(const String& dest, LinkKind kind) {
  switch (kind) {
    case LinkKind::Missing:
      break;
    case LinkKind::File:
      if (IsWriteProtected(dest) || IsHeldAgainstReplacing(dest)) return false;
      break;
    case LinkKind::Folder:
    case LinkKind::Link:
    case LinkKind::Other:
      return false;
  }
  const String folder = ExtractFilePath(dest);
  return !IsWriteProtected(folder.empty() ? String(u".") : folder);
}
}  // namespace

// The working state of one join. Its destructor is the clean-up that runs on
// every way out: files closed, index released, a leftover temporary file removed.
class TMP3WrapperThread::Run {
 public:
  explicit Run(TMP3WrapperThread& worker) : w(worker), sources(*worker.SourceFiles) {}
  ~Run() {
    input.reset();
    output.reset();
    if (!tempName.empty()) DeleteFile(tempName);
  }

  // The join; returns the completion status. May raise: the caller turns that into
  // StatusUnexpected.
  uint32_t Join();

 private:
  uint32_t ReadExisting();  // the checks and index of an existing destination
  // Appends count bytes from `input` to the output chunk by chunk, folding each
  // chunk read back from the output into the CRC. False when cancelled.
  bool CopyChunks(int64_t count);
  void Progress(int64_t pos, int64_t max, uint16_t opCode) {
    if (w.FOnProgress)
      w.FOnProgress(&w, static_cast<uint32_t>(std::min<int64_t>(pos, 0xFFFFFFFF)),
                    static_cast<uint32_t>(std::min<int64_t>(max, 0xFFFFFFFF)), opCode);
  }
  uint32_t Refuse(uint32_t status) {
    w.FProblemFile = w.ResultFile;
    return status;
  }

  TMP3WrapperThread& w;
  const TStringList& sources;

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

  String tempName;  // set only once the file was created by this run
  std::optional<TFileStream> input;
  std::unique_ptr<TFileStream> output;
};

uint32_t TMP3WrapperThread::Run::Join() {
  const LinkKind kind = GetLinkKind(w.ResultFile);
  if (!DestinationReplaceable(w.ResultFile, kind)) return Refuse(StatusCannotRewrite);
  const bool exists = kind == LinkKind::File;  // links were refused: no second look needed
  w.ID3 = HeaderTemplate;
  L = GetIndexLength(sources);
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
    input.emplace(sources[i], TFileStream::Mode::OpenRead);
    const int64_t size = input->Size();
    input.reset();
    sourceSizes.push_back(size);
    audio += size;
    total += size;
    split[oldCount + i + 1] = split[oldCount + i] + static_cast<uint32_t>(size);
  }
  if (HeaderSize + L + audio + 1 > MaxResultSize) return Refuse(StatusFileTooLarge);

  BuildIndex(index.data(), static_cast<uint32_t>(L), sources, oldCount, exists, split);

  const String folder = ExtractFilePath(w.ResultFile);
  RemoveAbandonedTempFiles(folder);
  try {
    output = CreateTempFile(folder, tempName);
  } catch (const EFCreateError&) {
    return Refuse(StatusCannotRewrite);  // no file may be made beside the destination
  }
  // Before any of the old file's bytes go in: a private file's copy stays private.
  if (exists && !CopyPermissions(w.ResultFile, tempName)) return Refuse(StatusCannotRewrite);

  const int count = static_cast<int>(sources.size()) + oldCount;
  if (count > 9) w.ID3[TrackTensOffset] = static_cast<uint8_t>('0' + (count / 10) % 10);
  w.ID3[TrackUnitsOffset] = static_cast<uint8_t>('0' + count % 10);
  w.ID3[VersionMajorOffset] = static_cast<uint8_t>(GetVersionChar(WrapVersion, 0));
  w.ID3[VersionMinorOffset] = static_cast<uint8_t>(GetVersionChar(WrapVersion, 2));

  output->WriteBuffer(w.ID3.data(), HeaderSize);
  output->WriteBuffer(index.data(), index.size());
  crc = StreamCrc32(*output, 0xFFFFFFFF, CrcStartOffset, output->Size());
  index = {};  // written; not needed any more

  if (exists) {
    input.emplace(w.ResultFile, TFileStream::Mode::OpenRead);
    input->Seek(carryStart, SeekOrigin::Begin);
    if (!CopyChunks(carryEnd - carryStart)) return StatusCancelled;
    input.reset();
  }

  for (size_t j = 0; j < sources.size(); ++j) {
    input.emplace(sources[j], TFileStream::Mode::OpenRead);
    if (!CopyChunks(sourceSizes[j])) return StatusCancelled;
    input.reset();
  }

  const uint8_t zero = 0;
  const int64_t before = output->Size();
  output->WriteBuffer(&zero, 1);
  crc = ~StreamCrc32(*output, crc, before, output->Size());
  const uint8_t stored[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                             static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  output->Seek(CrcFieldOffset, SeekOrigin::Begin);
  output->WriteBuffer(stored, sizeof stored);
  // Replacing a user's file: the new one must be on the disk before its name moves.
  if (exists) output->Sync();
  output->Close();
  output.reset();

  if (!ReplaceFile(tempName, w.ResultFile, exists)) return Refuse(StatusCannotRewrite);
  tempName.clear();
  return StatusOk;
}

uint32_t TMP3WrapperThread::Run::ReadExisting() {
  w.FProblemFile = w.ResultFile;
  input.emplace(w.ResultFile, TFileStream::Mode::OpenRead);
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
  total = existing.size;
  oldCount = existing.oldCount;
  index = std::move(existing.index);
  L = static_cast<int64_t>(index.size());
  split = std::move(existing.split);
  carryStart = existing.carryStart;
  carryEnd = existing.carryEnd;
  return StatusOk;
}

bool TMP3WrapperThread::Run::CopyChunks(int64_t count) {
  for (int64_t pos = 0; pos < count;) {
    const int64_t chunk = std::min<int64_t>(ChunkSize, count - pos);
    const int64_t before = output->Size();
    output->CopyFrom(*input, chunk);
    pos += chunk;
    copied += chunk;
    crc = StreamCrc32(*output, crc, before, output->Size());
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
  FCompletedStatus = StatusAlreadyLaunched;
  if (FCompleted.load(std::memory_order_acquire)) return;  // no job was given

  uint32_t status = StatusUnexpected;
  FCompletedStatus = status;
  try {
    Run run(*this);
    status = run.Join();
  } catch (...) {
    status = StatusUnexpected;  // a failed open, read or write ends the join
  }
  FCompletedStatus = status;
  FCompleted.store(true, std::memory_order_release);
  if (FOnWrapComplete) FOnWrapComplete(this);
}

}  // namespace quillop
