// Files of the fuzz targets' private directories.
#ifndef FWCONF_FUZZ_FILES_H
#define FWCONF_FUZZ_FILES_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace fuzz_files {

// PATH holds the SIZE bytes at DATA (as many as could be written).
inline void write_file(const std::string &path, const void *data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    auto *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            break;
        p += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

// DIR and everything in it are gone.
inline void remove_tree(const std::string &dir) {
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(path);
            else
                ::unlink(path.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

// A new private directory STEM-XXXXXX under $TMPDIR (or /tmp); empty when
// none could be made.
inline std::string private_dir(const char *stem) {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    return ::mkdtemp(&dir[0]) ? dir : std::string();
}

} // namespace fuzz_files

#endif
