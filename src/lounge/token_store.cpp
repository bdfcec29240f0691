// The Lounge token file. Every operation reads or writes the whole file at LOUNGE_TOKENS_PATH
// (looked up on each call); nothing is kept between calls.
//
// A save never exposes a partial file: it writes a temporary file of its own beside the real
// one, forces it to disk and renames it over the real file. Load-change-save sequences hold two
// locks, one for the threads of this process and one on a lock file for other processes, since
// the rename alone keeps single writes whole but lets concurrent sequences lose updates.
#include "host/values.h"
#include "lounge/token_store.h"
#include "host/io.h"

#include <cstdio>

namespace kovrel::lounge {

using host::truthy;

using host::Call;
namespace param = host::param;
using namespace nb::literals;

namespace {

// Created at import and kept for the life of the process on purpose (never destroyed after
// finalisation); the one piece of store state that is not in the file.
PyObject *store_lock = nullptr;

// The store's members are objects; declared results are checked as the binding checks arguments.
void expect_dict(nb::handle value) {
    if (!PyDict_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(value.ptr())->tp_name);
        nb::raise_python_error();
    }
}

// Runs `cleanup` while an error is on its way out; cleanup's own ordinary failures are dropped so
// that the caller sees the first error.
template <class F>
void quietly(F &&cleanup) {
    try {
        cleanup();
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
    }
}

void write_all(nb::handle os, nb::handle fd, nb::object data) {
    while (PyBytes_GET_SIZE(data.ptr()) > 0) {
        Py_ssize_t written = nb::cast<Py_ssize_t>(os.attr("write")(fd, data));
        if (written <= 0) {
            PyErr_SetString(PyExc_OSError, "token file write made no progress");
            nb::raise_python_error();
        }
        data = nb::steal(PySequence_GetSlice(data.ptr(), written, PyBytes_GET_SIZE(data.ptr())));
        if (!data.is_valid())
            nb::raise_python_error();
    }
}

// The rename is durable only once the directory entry is; some filesystems refuse a directory
// fsync, and then the rename stands as it is.
void sync_directory(nb::handle os, nb::handle directory) {
    try {
        int flags = nb::cast<int>(nb::getattr(os, "O_RDONLY"));
        if (nb::hasattr(os, "O_DIRECTORY"))
            flags |= nb::cast<int>(nb::getattr(os, "O_DIRECTORY"));
        nb::object dfd = os.attr("open")(truthy(directory) ? nb::object(nb::borrow(directory)) : nb::str("."), flags);
        try {
            os.attr("fsync")(dfd);
        } catch (nb::python_error &) {
            quietly([&] { os.attr("close")(dfd); });
            throw;
        }
        os.attr("close")(dfd);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
    }
}

nb::object load_tokens(Call &c) {
    nb::object text;
    try {
        text = host::read_text(c.get("LOUNGE_TOKENS_PATH"));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_FileNotFoundError))
            return nb::dict();
        throw;
    }
    nb::object tokens;
    try {
        tokens = c.lib("json", "loads")(text);
    } catch (nb::python_error &e) {
        if (e.matches(c.lib("json", "JSONDecodeError")))
            return nb::dict();
        throw;
    }
    expect_dict(tokens);
    return tokens;
}

nb::object save_tokens(Call &c) {
    nb::handle tokens = c.arg(0);
    nb::object path = c.get("LOUNGE_TOKENS_PATH");
    nb::object os = c.get("os");
    // Serialised first: a map that cannot be written leaves no trace on disk.
    nb::object data = c.lib("json", "dumps")(tokens, "indent"_a = 2).attr("encode")("ascii");
    nb::object directory = os.attr("path").attr("dirname")(path);
    if (truthy(directory))
        os.attr("makedirs")(directory, "exist_ok"_a = true);

    nb::object tmp = host::cat({host::fstr(path), nb::str("."), os.attr("urandom")(6).attr("hex")(), nb::str(".tmp")});
    const int flags = nb::cast<int>(nb::getattr(os, "O_WRONLY")) | nb::cast<int>(nb::getattr(os, "O_CREAT")) |
                      nb::cast<int>(nb::getattr(os, "O_EXCL"));
    nb::object fd = os.attr("open")(tmp, flags, 0600);
    try {
        write_all(os, fd, data);
        os.attr("fsync")(fd);
        nb::object open_fd = fd;
        fd = nb::none();
        os.attr("close")(open_fd);
        c.lib("os", "replace")(tmp, path);
    } catch (nb::python_error &) {
        if (!fd.is_none())
            quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("unlink")(tmp); });
        throw;
    }
    sync_directory(os, directory);
    return nb::none();
}

nb::object get_token(Call &c) {
    nb::object entry = c.call("_lounge_load_tokens").attr("get")(c.arg(0));
    if (!entry.is_none())
        expect_dict(entry);
    return entry;
}

nb::object clear_token(Call &c) {
    nb::handle screen_name = c.arg(0);
    update_tokens(c, [&](nb::handle tokens) { tokens.attr("pop")(screen_name, nb::none()); });
    return nb::none();
}

// The part of a sequence under the process lock: the lock file, then load, change and save.
void update_under_file_lock(const Call &c, const std::function<void(nb::handle)> &change) {
    nb::object os = c.get("os");
    nb::object path = c.get("LOUNGE_TOKENS_PATH");
    nb::object directory = os.attr("path").attr("dirname")(path);
    if (truthy(directory))
        os.attr("makedirs")(directory, "exist_ok"_a = true);
    nb::object lock_path = host::cat({host::fstr(path), nb::str(".lock")});
    const int flags = nb::cast<int>(nb::getattr(os, "O_RDWR")) | nb::cast<int>(nb::getattr(os, "O_CREAT"));
    nb::object fd = os.attr("open")(lock_path, flags, 0600);
    try {
        nb::object fcntl = nb::module_::import_("fcntl");
        fcntl.attr("flock")(fd, nb::getattr(fcntl, "LOCK_EX"));  // waits with the GIL released
        nb::object tokens = c.call("_lounge_load_tokens");
        change(tokens);
        c.call("_lounge_save_tokens", tokens);
    } catch (nb::python_error &) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    } catch (std::exception &) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    os.attr("close")(fd);  // releases the file lock
}

}  // namespace

void create_store_lock() {
    if (!store_lock)
        store_lock = nb::module_::import_("threading").attr("Lock")().release().ptr();
}

void update_tokens(const Call &c, const std::function<void(nb::handle tokens)> &change) {
    nb::handle lock(store_lock);
    lock.attr("acquire")();  // waits with the GIL released
    try {
        update_under_file_lock(c, change);
    } catch (nb::python_error &) {
        lock.attr("release")();
        throw;
    } catch (std::exception &) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

extern const host::Operation load_tokens_op{
    "_lounge_load_tokens",
    "Return the Lounge token map stored at LOUNGE_TOKENS_PATH; an empty dict when the file is "
    "missing or not valid JSON.",
    {},
    load_tokens};

extern const host::Operation save_tokens_op{
    "_lounge_save_tokens",
    "Write the complete token map to LOUNGE_TOKENS_PATH (JSON, indent 2, ASCII, mode 0600), "
    "atomically: a reader sees the old file or the new one, never a mix.",
    {param::dict("tokens")},
    save_tokens};

extern const host::Operation get_token_op{
    "lounge_get_token",
    "Return the stored token entry for screen_name (a fresh dict), or None when there is none.",
    {param::str("screen_name", "philips")},
    get_token};

extern const host::Operation clear_token_op{
    "lounge_clear_token",
    "Remove the stored token entry for screen_name, if any, and rewrite the token file.",
    {param::str("screen_name", "philips")},
    clear_token};

}  // namespace kovrel::lounge
