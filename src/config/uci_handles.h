// Guards over libuci contexts and loaded packages.
#ifndef FWCONF_CONFIG_UCI_HANDLES_H
#define FWCONF_CONFIG_UCI_HANDLES_H

#include <uci.h>

#include "config/failure.h"
#include "fwconf_owner.h"

namespace fwconf {

using UciContext = FreedBy<uci_context, uci_free_context>;

// Unloaded when the scope ends, which must come before the context is freed:
// declare it after the context.
class LoadedPackage {
public:
    LoadedPackage(uci_context *ctx, const char *name) : ctx_(ctx) {
        if (load(name) != UCI_OK)
            pkg_ = nullptr;
    }
    // Nothing loaded yet: see load.
    explicit LoadedPackage(uci_context *ctx) : ctx_(ctx) {}
    ~LoadedPackage() {
        if (pkg_)
            uci_unload(ctx_, pkg_);
    }
    LoadedPackage(const LoadedPackage &) = delete;
    LoadedPackage &operator=(const LoadedPackage &) = delete;

    // Loads NAME into an empty guard; libuci's result, kept for error().
    int load(const char *name) {
        error_ = ctx_ ? uci_load(ctx_, name, &pkg_) : UCI_ERR_MEM;
        if (error_ != UCI_OK) {
            note_uci_failure(ctx_, name);
            pkg_ = nullptr;
        }
        return error_;
    }

    uci_package *get() const { return pkg_; }
    explicit operator bool() const { return pkg_ != nullptr; }
    // libuci's result of the last load (UCI_ERR_MEM when there was no
    // context).
    int error() const { return error_; }
    // What uci_commit gets, never a copy: it may replace the package.
    uci_package **handle() { return &pkg_; }

private:
    uci_context *ctx_;
    uci_package *pkg_ = nullptr;
    int error_ = UCI_OK;
};

} // namespace fwconf

#endif
