/*
 * Reads a file through Python's open(), read() and close() in turn; a failed open() leaves nothing
 * to close.
 */
#include "host/io.h"

namespace kovrel::host {

nb::object read_text(nb::handle path) {
    nb::object file = nb::module_::import_("builtins").attr("open")(path);
    nb::object text;
    try {
        text = file.attr("read")();
    } catch (nb::python_error &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return text;
}

}  // namespace kovrel::host
