#pragma once

#include <cstddef>
#include <string>

namespace Ulmaro {

// Where a batch upload takes the files it offers, one at a time. Several
// connections of one run may take from one feed at once, so that each file
// is offered once; implementations say whether they may be shared.
class BatchFeed {
public:
    virtual ~BatchFeed() = default;

    // The next file to offer; false when none is left or offers have stopped.
    virtual bool next(std::string& path) = 0;
    // The server answered "do not send": no connection offers more.
    virtual void refuse() = 0;
    // Whether the run was asked to stop between two files (looked at in
    // protocol version 2 only).
    virtual bool stopRequested() = 0;
    // How many files a connection that took so many reports as sent: a
    // list of its own counts whole, refused and unoffered files too.
    virtual size_t reported(size_t taken) const { return taken; }
    // A file the server acknowledged, which the run deletes: true when the
    // feed deletes it itself, later but before its run ends, so that the
    // connection offers its next file meanwhile; false (the default) to
    // have the connection delete it at once.
    virtual bool deleteLater(const std::string& /*path*/) { return false; }
};

}  // namespace Ulmaro
