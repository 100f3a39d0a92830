// The four answers a connection can get: 200 with the bytes of a file, or the fixed 404, 505
// and 400 pages. Each fixes every byte on the wire and the sends they go out in.
#pragma once

#include "http/SocketLayer.h"
#include "platform/Files.h"

// The error page for status 404, 505 or 400, in four sends: status line and "Date: ", the
// date text, the header block, the body.
void SendErrorResponse(platform::SOCKET socket, int status);

// The 200 response for the file at filePath, open on file (OpenServedFile): the header in six
// sends, then the body as the socket layer sends a file (SendFileBody); the file is closed. Its
// type comes from filePath, its length and bytes from this one opening, so the header always
// tells the truth about what follows.
void SendFileResponse(platform::SOCKET socket, const char* filePath, platform::ReadStream& file);
