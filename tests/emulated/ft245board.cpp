// Runs inside the emulated PC: an FTDI FT245R (or FT232R) relay board made with the kernel's
// FunctionFS on dummy_hcd, so that our programs reach it through the real USB stack, usbfs,
// libusb and libftdi1, and the kernel's ftdi_sio binds to it as to a chip on a cable. It is test
// code of ours and knows only the chip's side of what libftdi and ftdi_sio send:
//
//   - vendor requests on the control endpoint: reset (0x00), modem control (0x01), flow control
//     (0x02), baud rate (0x03), data format (0x04), modem status (0x05, two bytes), event and
//     error characters (0x06, 0x07), latency timer (0x09 set, 0x0A get), SET_BITMODE (0x0B:
//     wValue = mode << 8 | mask), READ_PINS (0x0C: the pins' levels) and EEPROM reads (0x90: an
//     erased EEPROM, 0xffff);
//   - bulk OUT (0x02): in bit-bang mode every byte goes to the output latch, whether its pins are
//     outputs or not; otherwise it is data for the FIFO or UART and drives no pin;
//   - bulk IN (0x81): the two modem-status bytes every latency period, as the chip sends them.
//
// The pins: in bit-bang mode the masked ones are outputs driven from the latch; the others, and
// all of them in FIFO mode, are inputs that the relay drivers pull low. The latch after power-on
// is all ones, so that a program that makes pins outputs before it set the latch shows it.
//
//   ft245board FFSDIR SERIAL [NAME]
//
// FFSDIR is the mounted FunctionFS instance (the gadget is made and bound by the guest's script);
// the descriptors are written there, then /tmp/ft245-SERIAL.ready is made. Unbinding the gadget is
// unplugging the board: once bound and configured again the chip is as after power-on. Every request is printed, each
// change of the pins as "SERIAL pins 00 -> 05" (before the request is answered, so that the line
// comes before the output of the program that sent it). NAME is the interface's name.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <string>

namespace {

struct Descriptors {
    usb_functionfs_descs_head_v2 header;
    __le32 fsCount;
    __le32 hsCount;
    struct Set {
        usb_interface_descriptor intf;
        usb_endpoint_descriptor_no_audio in;
        usb_endpoint_descriptor_no_audio out;
    } __attribute__((packed)) fs, hs;
} __attribute__((packed));

Descriptors::Set descriptorSet(std::uint16_t packet)
{
    Descriptors::Set set{};
    set.intf.bLength = sizeof set.intf;
    set.intf.bDescriptorType = USB_DT_INTERFACE;
    set.intf.bNumEndpoints = 2;
    set.intf.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
    set.intf.bInterfaceSubClass = 0xFF;
    set.intf.bInterfaceProtocol = 0xFF;
    set.intf.iInterface = 1;
    // libftdi reaches an FT245R's interface at the fixed endpoints 0x81 and 0x02.
    set.in.bLength = sizeof set.in;
    set.in.bDescriptorType = USB_DT_ENDPOINT;
    set.in.bEndpointAddress = 1 | USB_DIR_IN;
    set.in.bmAttributes = USB_ENDPOINT_XFER_BULK;
    set.in.wMaxPacketSize = htole16(packet);
    set.out = set.in;
    set.out.bEndpointAddress = 2 | USB_DIR_OUT;
    return set;
}

struct State {
    const char* serial = "";
    bool bitbang = false;
    std::uint8_t mask = 0;
    std::uint8_t latch = 0xFF;
    std::uint8_t inputLevel = 0x00;
    std::uint8_t latency = 16;

    std::uint8_t pins() const { return bitbang ? static_cast<std::uint8_t>((latch & mask) | (inputLevel & ~mask)) : inputLevel; }
};

State chip;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::printf("FT245 %s %s\n", chip.serial, line);
    std::fflush(stdout);
}

// Runs a change of the chip and prints the pins if they moved.
template <typename F>
void change(F f)
{
    const std::uint8_t before = chip.pins();
    f();
    if (chip.pins() != before)
        say("pins %02x -> %02x", before, chip.pins());
}

long ioSetup(unsigned n, aio_context_t* ctx) { return syscall(SYS_io_setup, n, ctx); }
long ioSubmit(aio_context_t ctx, long n, iocb** cbs) { return syscall(SYS_io_submit, ctx, n, cbs); }
long ioGetevents(aio_context_t ctx, long min, long max, io_event* events, timespec* timeout)
{
    return syscall(SYS_io_getevents, ctx, min, max, events, timeout);
}

struct Endpoints {
    int ep0 = -1, in = -1, out = -1, done = -1, timer = -1;
    aio_context_t ctx = 0;
    iocb outCb{}, inCb{};
    unsigned char outBuf[512]{};
    unsigned char inBuf[2] = {0x01, 0x60};  // modem status: CTS and DSR, then the line status
    bool outQueued = false, inQueued = false, enabled = false;

    void submit(iocb& cb, int fd, bool read, void* buf, std::size_t size, bool& queued)
    {
        cb = {};
        cb.aio_fildes = static_cast<std::uint32_t>(fd);
        cb.aio_lio_opcode = read ? IOCB_CMD_PREAD : IOCB_CMD_PWRITE;
        cb.aio_buf = reinterpret_cast<std::uint64_t>(buf);
        cb.aio_nbytes = size;
        cb.aio_flags = IOCB_FLAG_RESFD;
        cb.aio_resfd = static_cast<std::uint32_t>(done);
        cb.aio_data = read ? 1 : 2;
        iocb* list[1] = {&cb};
        queued = ioSubmit(ctx, 1, list) == 1;
    }
    void queueOut()
    {
        if (enabled && !outQueued)
            submit(outCb, out, true, outBuf, sizeof outBuf, outQueued);
    }
    void queueIn()
    {
        if (enabled && !inQueued)
            submit(inCb, in, false, inBuf, sizeof inBuf, inQueued);
    }
    // Takes every transfer that has completed: the bytes written to the chip first, before any
    // request that came after them is answered.
    void reap()
    {
        std::uint64_t n = 0;
        (void)!::read(done, &n, sizeof n);
        io_event events[4];
        timespec now{0, 0};
        long got;
        while ((got = ioGetevents(ctx, 0, 4, events, &now)) > 0) {
            for (long i = 0; i < got; ++i) {
                if (events[i].data == 1) {
                    outQueued = false;
                    for (long k = 0; k < events[i].res; ++k)
                        bulkByte(outBuf[k]);
                    queueOut();
                } else {
                    inQueued = false;
                    // The next status after a latency period.
                    itimerspec t{};
                    t.it_value.tv_nsec = chip.latency * 1000000L;
                    timerfd_settime(timer, 0, &t, nullptr);
                }
            }
        }
    }
    static void bulkByte(std::uint8_t b)
    {
        if (chip.bitbang) {
            say("write %02x", b);
            change([&] { chip.latch = b; });
        } else {
            say("data %02x (not in bit-bang mode: no pin moves)", b);
        }
    }
};

const char* requestName(std::uint8_t r)
{
    switch (r) {
    case 0x00: return "reset";
    case 0x01: return "modem-ctrl";
    case 0x02: return "flow-ctrl";
    case 0x03: return "baud";
    case 0x04: return "data";
    case 0x05: return "modem-status";
    case 0x06: return "event-char";
    case 0x07: return "error-char";
    case 0x09: return "set-latency";
    case 0x0A: return "get-latency";
    case 0x0B: return "set-bitmode";
    case 0x0C: return "read-pins";
    case 0x90: return "read-eeprom";
    default: return "unknown";
    }
}

void setup(Endpoints& e, const usb_ctrlrequest& req)
{
    const std::uint16_t value = le16toh(req.wValue), index = le16toh(req.wIndex), length = le16toh(req.wLength);
    const bool in = req.bRequestType & USB_DIR_IN;
    if ((req.bRequestType & USB_TYPE_MASK) != USB_TYPE_VENDOR) {
        say("stall: request type %02x %02x", req.bRequestType, req.bRequest);
        if (in)
            (void)!::read(e.ep0, nullptr, 0);
        else
            (void)!::write(e.ep0, nullptr, 0);
        return;
    }
    unsigned char answer[2] = {0, 0};
    int answerSize = -1;
    switch (req.bRequest) {
    case 0x0B: {
        const std::uint8_t mode = static_cast<std::uint8_t>(value >> 8), mask = static_cast<std::uint8_t>(value);
        say("set-bitmode mask %02x mode %s", mask, mode == 0x01 ? "bitbang" : mode == 0x00 ? "reset" : "other");
        change([&] {
            chip.bitbang = mode == 0x01;
            chip.mask = chip.bitbang ? mask : 0;
        });
        break;
    }
    case 0x0C:
        answer[0] = chip.pins();
        answerSize = 1;
        say("read-pins -> %02x", answer[0]);
        break;
    case 0x05:
        answerSize = 2;
        answer[0] = 0x01;
        answer[1] = 0x60;
        say("modem-status");
        break;
    case 0x09:
        chip.latency = static_cast<std::uint8_t>(value ? value : 1);
        say("set-latency %u", value);
        break;
    case 0x0A:
        answer[0] = chip.latency;
        answerSize = 1;
        say("get-latency -> %u", chip.latency);
        break;
    case 0x90:
        answer[0] = answer[1] = 0xFF;
        answerSize = 2;
        say("read-eeprom %u", index);
        break;
    case 0x00:
        say("reset %s", value == 0 ? "sio" : value == 1 ? "purge-rx" : value == 2 ? "purge-tx" : "other");
        break;
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x06:
    case 0x07: say("%s %04x", requestName(req.bRequest), value); break;
    default:
        say("stall: vendor request %02x", req.bRequest);
        if (in)
            (void)!::read(e.ep0, nullptr, 0);
        else
            (void)!::write(e.ep0, nullptr, 0);
        return;
    }
    if (in) {
        const int n = answerSize < 0 ? 0 : std::min<int>(answerSize, length);
        (void)!::write(e.ep0, answer, static_cast<std::size_t>(n));
    } else {
        unsigned char sink[64];
        (void)!::read(e.ep0, sink, std::min<std::size_t>(length, sizeof sink));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: ft245board FFSDIR SERIAL [NAME]\n");
        return 2;
    }
    const std::string dir = argv[1];
    chip.serial = argv[2];
    const std::string name = argc > 3 ? argv[3] : "FT245R USB FIFO";
    Endpoints e;
    e.ep0 = ::open((dir + "/ep0").c_str(), O_RDWR);
    if (e.ep0 < 0) {
        std::perror("ep0");
        return 1;
    }
    Descriptors d{};
    d.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    d.header.length = htole32(sizeof d);
    d.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    d.fsCount = htole32(3);
    d.hsCount = htole32(3);
    d.fs = descriptorSet(64);
    d.hs = descriptorSet(512);
    if (::write(e.ep0, &d, sizeof d) != static_cast<ssize_t>(sizeof d)) {
        std::perror("descriptors");
        return 1;
    }
    std::string strings(sizeof(usb_functionfs_strings_head) + 2 + name.size() + 1, '\0');
    usb_functionfs_strings_head head{};
    head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    head.length = htole32(static_cast<std::uint32_t>(strings.size()));
    head.str_count = htole32(1);
    head.lang_count = htole32(1);
    std::memcpy(strings.data(), &head, sizeof head);
    const std::uint16_t lang = htole16(0x0409);
    std::memcpy(strings.data() + sizeof head, &lang, 2);
    std::memcpy(strings.data() + sizeof head + 2, name.c_str(), name.size() + 1);
    if (::write(e.ep0, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size())) {
        std::perror("strings");
        return 1;
    }
    e.in = ::open((dir + "/ep1").c_str(), O_RDWR);
    e.out = ::open((dir + "/ep2").c_str(), O_RDWR);
    e.done = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    e.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (e.in < 0 || e.out < 0 || e.done < 0 || e.timer < 0 || ioSetup(8, &e.ctx) < 0) {
        std::perror("endpoints");
        return 1;
    }
    say("ready (%s)", name.c_str());
    ::close(::open(("/tmp/ft245-" + std::string(chip.serial) + ".ready").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    bool configured = false;
    for (;;) {
        pollfd fds[3] = {{e.ep0, POLLIN, 0}, {e.done, POLLIN, 0}, {e.timer, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        // Bytes written before a request are the chip's before it answers that request.
        e.reap();
        if (fds[2].revents & POLLIN) {
            std::uint64_t n = 0;
            (void)!::read(e.timer, &n, sizeof n);
            e.queueIn();
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        usb_functionfs_event events[4];
        const ssize_t n = ::read(e.ep0, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EIDRM)
                continue;
            std::perror("ep0 read");
            return 1;
        }
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]); ++i) {
            switch (events[i].type) {
            case FUNCTIONFS_ENABLE:
                // The gadget unbound from its controller and bound again is the cable pulled and
                // put back: the host configures the chip anew, and the chip is as after power-on.
                if (configured) {
                    say("plugged in again");
                    change([] {
                        chip.bitbang = false;
                        chip.mask = 0;
                    });
                    chip.latch = 0xFF;
                    chip.latency = 16;
                }
                configured = true;
                e.enabled = true;
                e.queueOut();
                e.queueIn();
                break;
            case FUNCTIONFS_DISABLE:
                // The queued transfers end (cancelled); they are queued again once enabled.
                e.enabled = false;
                break;

            case FUNCTIONFS_SETUP:
                e.reap();
                setup(e, events[i].u.setup);
                break;
            default: break;
            }
        }
    }
}
