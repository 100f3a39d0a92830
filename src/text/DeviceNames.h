// Which path names reach something other than a file on Windows, whatever folder they stand in:
// the reserved device names (CON, NUL, COM0 to COM9 and LPT0 to LPT9, also with the superscript
// digits ¹ ² ³; also with an extension, in any case), a ':' beyond a drive letter (a drive, or a
// file's alternate data stream), and the device namespace (\\.\, and \\?\ before anything but
// a drive or a share). Pure text rules, the same on every platform, so that they can be checked
// anywhere; the platform applies them where its file system has such names
// (platform::DeviceNamesReserved, FileNames.h).
//
// Windows reads a name as characters, so the rules do too: they read name text (FileNames.h),
// into which a request's bytes have already been read in the system's code page, so a
// superscript digit is one whatever bytes it came as.
#pragma once

namespace device_names {

// True when the path, in name text, names or passes through something that is not a plain file
// by the rules above; also for an empty path.
bool RefusedByName(const char* path);

} // namespace device_names
