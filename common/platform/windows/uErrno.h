#pragma once
// The errno value that stands for a Windows error code, so that callers report failures of
// both systems one way.
namespace kastrel {

int ErrnoOf(unsigned long windowsError);

} // namespace kastrel
