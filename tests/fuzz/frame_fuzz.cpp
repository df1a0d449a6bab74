// libFuzzer target: arbitrary bytes as a client's stream, through the frame
// decoder and the message handlers, as a connection's receive and dispatch
// threads would take them.
#include "net/dispatch.h"
#include "net/frame_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        fillMessageHandlers();
        return true;
    }();
    (void)ready;

    FrameReader reader;
    reader.feed({data, size});
    while (auto message = reader.next())
        dispatchMessage(1, *message);  // no connection 1: replies are dropped
    return 0;
}
