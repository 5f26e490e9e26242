/*
 * Probes the permission by opening a protected file and reading one byte.
 */
#include "fulldiskaccess.h"

#if defined(Q_OS_MACOS)
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

bool full_disk_access()
{
#if defined(Q_OS_MACOS)
    const int fd = ::open("/Library/Preferences/com.apple.TimeMachine.plist", O_RDONLY);
    if (fd < 0)
        return !(errno == EPERM || errno == EACCES);
    char byte = 0;
    const ssize_t read_bytes = ::read(fd, &byte, 1);
    // Saved at once, because close may overwrite errno.
    const int read_error = errno;
    ::close(fd);
    return read_bytes >= 0 || !(read_error == EPERM || read_error == EACCES);
#else
    return true;
#endif
}
