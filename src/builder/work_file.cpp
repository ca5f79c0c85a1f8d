#include "builder/work_file.h"

namespace tarvelmint::builder {

namespace {

using platform::FileHandle;
using platform::OpenOutcome;

WorkFile outcomeOf(WorkFileOutcome outcome, std::string operation = {},
                   platform::Status status = {}) {
  WorkFile work;
  work.outcome = outcome;
  work.operation = std::move(operation);
  work.status = std::move(status);
  return work;
}

// One try at the file at `path`: a WorkFile when it is decided, nothing when another run
// changed the name meanwhile and the next try is due.
struct Attempt {
  bool decided = false;
  WorkFile work;
};

Attempt decided(WorkFile work) {
  return {true, std::move(work)};
}

// Makes the open file ours: locked, still at its name, with no other name, emptied.
Attempt claim(FileHandle file, bool created, const std::string& path, FileHandle input) {
  const auto give = [&](WorkFile work) {
    platform::closeFile(file);
    return decided(std::move(work));
  };
  const platform::WritableFacts facts = platform::factsOfOpenFile(file, path, input);
  if (!facts.status.ok) return give(outcomeOf(WorkFileOutcome::failed, "stat", facts.status));
  if (facts.isInput) return give(outcomeOf(WorkFileOutcome::sameAsInput));
  if (!facts.regular) return give(outcomeOf(WorkFileOutcome::notRegular));
  platform::Status status;
  switch (platform::lockExclusive(file, status)) {
    case platform::LockOutcome::ok:
      break;
    case platform::LockOutcome::busy:
      return give(outcomeOf(WorkFileOutcome::busy));
    case platform::LockOutcome::failed:
      return give(outcomeOf(WorkFileOutcome::failed, "lock", status));
  }
  if (!platform::stillNamed(path, file)) {
    platform::closeFile(file);
    return {};
  }
  // The count of names as it stands now that no other run can change the file.
  const platform::WritableFacts locked = platform::factsOfOpenFile(file, path, input);
  if (!locked.status.ok) return give(outcomeOf(WorkFileOutcome::failed, "stat", locked.status));
  if (!created && locked.links > 1) {
    // Emptying would empty the other names too: take our name away and start afresh.
    platform::closeFile(file);
    if (const platform::Status removed = platform::removeName(path); !removed.ok) {
      return decided(outcomeOf(WorkFileOutcome::failed, "unlink", removed));
    }
    return {};
  }
  if (const platform::Status emptied = platform::truncateFile(file); !emptied.ok) {
    return give(outcomeOf(WorkFileOutcome::failed, "truncate", emptied));
  }
  const platform::Opened lock = platform::duplicateHandle(file);
  if (!lock.status.ok) return give(outcomeOf(WorkFileOutcome::failed, "dup", lock.status));
  WorkFile work = outcomeOf(WorkFileOutcome::ok);
  work.file = file;
  work.lock = lock.file;
  return decided(std::move(work));
}

// Opens what is at `path` (or creates it) and claims it.
Attempt tryOnce(const std::string& path, FileHandle input, int& neitherThereNorFree) {
  // Whatever the name leads to must not be the image, not even through a link.
  if (platform::leadsToFile(path, input)) return decided(outcomeOf(WorkFileOutcome::sameAsInput));
  // A device is never opened, a FIFO never waited for.
  if (platform::kindOfPath(path, platform::Links::notFollowed).kind == platform::PathKind::other) {
    return decided(outcomeOf(WorkFileOutcome::notRegular));
  }
  platform::OpenedForWriting opened = platform::openForWriting(path, false);
  bool created = false;
  if (opened.outcome == OpenOutcome::missing) {
    opened = platform::openForWriting(path, true);
    created = true;
  }
  switch (opened.outcome) {
    case OpenOutcome::ok:
      return claim(opened.file, created, path, input);
    case OpenOutcome::missing:
    case OpenOutcome::exists:
      // Gone or come back meanwhile; a name that is there for creating but not for opening,
      // time after time, holds something that is no file (such as a link that leads nowhere).
      if (++neitherThereNorFree == 10) return decided(outcomeOf(WorkFileOutcome::notRegular));
      return {};
    case OpenOutcome::notRegular:
      return decided(outcomeOf(WorkFileOutcome::notRegular));
    case OpenOutcome::busy:
      return decided(outcomeOf(WorkFileOutcome::busy));
    case OpenOutcome::failed:
      break;
  }
  return decided(outcomeOf(WorkFileOutcome::failed, "open", opened.status));
}

}  // namespace

WorkFile acquireWorkFile(const std::string& path, FileHandle input) {
  // Every try after the first follows a change made by another run meanwhile; a run that keeps
  // losing gives way.
  int neitherThereNorFree = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    Attempt tried = tryOnce(path, input, neitherThereNorFree);
    if (tried.decided) return std::move(tried.work);
  }
  return outcomeOf(WorkFileOutcome::busy);
}

void releaseWorkFile(WorkFile& work) {
  if (work.lock != -1) platform::closeFile(work.lock);
  work.lock = -1;
}

}  // namespace tarvelmint::builder
