#!/usr/bin/python3
# A slow network share stood in by a read-only FUSE file system: the files of SOURCE seen at MOUNT,
# every operation first waiting while CONTROL/hold exists, then for CONTROL/delay_ms milliseconds
# (0 when absent). Each operation that had to wait for the hold adds a line to CONTROL/asked, so
# that a test can tell the share is being asked. Runs in the foreground until unmounted.
#   slow_share.py SOURCE MOUNT CONTROL [writable]
# With "writable", names can be changed too (rename, link, unlink), each as slow as a look; the
# files' bytes stay read-only either way.
# Needs the fusepy module (Debian: python3-fusepy, where it is called fusepy) and fusermount.
import errno
import os
import sys
import threading
import time

try:
    from fusepy import FUSE, FuseOSError, Operations
except ImportError:
    try:
        from fuse import FUSE, FuseOSError, Operations
    except ImportError:
        sys.stderr.write("slow_share: the fusepy module is not installed\n")
        sys.exit(3)


class SlowShare(Operations):
    use_ns = True

    def __init__(self, source, control):
        self.source = os.path.realpath(source)
        self.control = control
        self.asked_lock = threading.Lock()

    def _wait(self):
        hold = os.path.join(self.control, "hold")
        held = False
        while os.path.exists(hold):
            if not held:
                held = True
                with self.asked_lock, open(os.path.join(self.control, "asked"), "a") as asked:
                    asked.write("1\n")
            time.sleep(0.005)
        try:
            with open(os.path.join(self.control, "delay_ms")) as f:
                delay = float(f.read().strip() or 0) / 1000.0
        except (OSError, ValueError):
            delay = 0.0
        if delay > 0:
            time.sleep(delay)

    def _path(self, path):
        self._wait()
        return self.source + path

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        attrs = {k: getattr(st, k) for k in ("st_gid", "st_uid", "st_mode", "st_nlink", "st_size", "st_ino")}
        # Whole nanoseconds, as the disk below gives them (use_ns): the readings cache is keyed by them.
        for k in ("st_atime", "st_ctime", "st_mtime"):
            attrs[k] = getattr(st, k + "_ns")
        return attrs

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        try:
            return [".", ".."] + os.listdir(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)

    def readlink(self, path):
        return os.readlink(self._path(path))

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        try:
            return os.open(self._path(path), flags)
        except OSError as e:
            raise FuseOSError(e.errno)

    def read(self, path, size, offset, fh):
        self._wait()
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0

    # Only with "writable" mounted: a read-only mount never asks for these.
    def rename(self, old, new):
        try:
            os.rename(self._path(old), self._path(new))
        except OSError as e:
            raise FuseOSError(e.errno)

    def link(self, target, source):
        # fusepy's order: the new name first, then the file it names.
        try:
            os.link(self._path(source), self._path(target))
        except OSError as e:
            raise FuseOSError(e.errno)

    def unlink(self, path):
        try:
            os.unlink(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                "f_frsize", "f_namemax")
        return {k: getattr(st, k) for k in keys}


def main():
    if len(sys.argv) not in (4, 5) or (len(sys.argv) == 5 and sys.argv[4] != "writable"):
        sys.stderr.write("usage: slow_share.py SOURCE MOUNT CONTROL [writable]\n")
        return 2
    source, mount, control = sys.argv[1:4]
    writable = len(sys.argv) == 5
    # No caching in the kernel: every look at a file reaches this process and waits.
    FUSE(SlowShare(source, control), mount, foreground=True, nothreads=False, ro=not writable, use_ino=True,
         attr_timeout=0, entry_timeout=0, negative_timeout=0, direct_io=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
