// The four answers a connection can get: 200 with the bytes of a file, or the fixed 404, 505
// and 400 pages. Each fixes every byte on the wire and the sends they go out in.
#pragma once

#include "http/SocketLayer.h"

// The error page for status 404, 505 or 400, in four sends: status line and "Date: ", the
// date text, the header block, the body.
void SendErrorResponse(win::SOCKET socket, int status);

// The 200 response for the file at filePath: the header in six sends, then the body in sends
// of 128 bytes and one last shorter one. The file is opened once, before anything is sent;
// when that fails, or the file is the log being written, nothing is sent and the result is
// false.
bool SendFileResponse(win::SOCKET socket, const char* filePath);
