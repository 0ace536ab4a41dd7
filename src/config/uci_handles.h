// Guards over libuci contexts and loaded packages.
#ifndef FWCONF_CONFIG_UCI_HANDLES_H
#define FWCONF_CONFIG_UCI_HANDLES_H

#include <uci.h>

#include "../support/unique.h"

namespace fwconf {

using UciContext = Unique<uci_context, uci_free_context>;

// Unloaded when the scope ends, which must come before the context is freed:
// declare it after the context.
class LoadedPackage {
public:
    LoadedPackage(uci_context *ctx, const char *name)
        : ctx_(ctx), error_(ctx ? uci_load(ctx, name, &pkg_) : UCI_ERR_MEM) {
        if (error_ != UCI_OK)
            pkg_ = nullptr;
    }
    ~LoadedPackage() {
        if (pkg_)
            uci_unload(ctx_, pkg_);
    }
    LoadedPackage(const LoadedPackage &) = delete;
    LoadedPackage &operator=(const LoadedPackage &) = delete;

    uci_package *get() const { return pkg_; }
    explicit operator bool() const { return pkg_ != nullptr; }
    // libuci's result of the load (UCI_ERR_MEM when there was no context).
    int error() const { return error_; }
    // What uci_commit gets, never a copy: it may replace the package.
    uci_package **handle() { return &pkg_; }

private:
    uci_context *ctx_;
    uci_package *pkg_ = nullptr;
    int error_;
};

// A context of its own with one package of the default directory loaded:
// what each call of the option and wireless families works on.
class PackageSession {
public:
    explicit PackageSession(const char *name)
        : ctx_(uci_alloc_context()), pkg_(ctx_.get(), name) {}

    explicit operator bool() const { return static_cast<bool>(pkg_); }
    uci_context *ctx() const { return ctx_.get(); }
    uci_package *pkg() const { return pkg_.get(); }
    uci_package **handle() { return pkg_.handle(); }
    int error() const { return pkg_.error(); }

private:
    UciContext ctx_;    // declared first: freed after the package is unloaded
    LoadedPackage pkg_;
};

} // namespace fwconf

#endif
