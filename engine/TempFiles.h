// The join's temporary files, which sit in the destination's folder until they
// replace the destination. A process that is killed cannot remove its own; the
// next join into the same folder removes it instead.
#pragma once

#include "platform/Strings.h"

namespace quillop {

// True for a name MakeTempFileName(folder, 16) could have given, without the folder.
bool IsTempFileName(const String& name);

// Removes the temporary files in `folder` that a join left behind when it was
// killed: a temporary name, a wrapped file's header and index start, and a CRC
// field still empty (a join fills it only at its very end), and not held by a
// running join. Returns how many were removed.
int RemoveAbandonedTempFiles(const String& folder);

}  // namespace quillop
