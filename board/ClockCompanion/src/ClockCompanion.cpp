#include "ClockCompanion.h"

using namespace clock_companion;

// The library's texts stay in flash on AVR boards, where a plain string would take RAM.
#if defined(__AVR__)
#define CLOCK_COMPANION_TEXT(text) F(text)
#else
#define CLOCK_COMPANION_TEXT(text) (text)
#endif

const uint16_t ClockCompanion::holdMs;

namespace {

const uint32_t secondsFrom1970To2000 = 946684800UL;
// A message on the second that names a time this close to the board's clock only sets its phase: the first
// time is a whole second, up to a second behind the PC, and came 20 ms late or more.
const int16_t secondMessageNearMs = 1500;
const int16_t farMs = 0x7FFF;
// Bytes found after a longer pause in the looks at the port may have waited there for that long:
// the moment their message ended is not known.
const uint32_t promptLookMs = 1000;
// The tail of a message that a reset cut comes back to back, and ends within 20 ms (a message's time
// on the line) of the sketch's start; a terminal's reply to the start-up line (itself 25 ms on the
// line) comes after that.
const uint16_t startQuietMs = 20;
// Bytes found this soon after the look before came since then: the moment their message ended is
// known within it, and the message on the second is a sample of the clock's rate. A sketch that
// idles between interrupts, or loops without waiting, looks every millisecond or so.
const uint32_t preciseLookMs = 2;

// Set by useRTC() alone. A sketch that never calls it never sets it: the compiler, which then sees
// it stay false, leaves every path for an RTC out of that sketch.
bool anyRtcUsed = false;

// Set by keepRate() alone, as anyRtcUsed: a sketch that never calls it writes nothing, and links no
// EEPROM code. The writes of this run, up to maxKeptWrites.
KeptRateAccess keptAccess = nullptr;
uint8_t keptWrites = 0;

// The kept rate in its 7 bytes: the LearnedRate as the chip holds it (its rate, 4, and certainty, 2),
// and a check that a fresh EEPROM (all 0xFF), or one that holds something else, fails.
const uint8_t keptCheck = 0xA5;
uint8_t checkOf(const uint8_t* bytes) {
    uint8_t sum = keptCheck;
    for (uint8_t k = 0; k + 1 < keptRateBytes; ++k) sum = static_cast<uint8_t>(sum + bytes[k]);
    return sum;
}

}  // namespace

inline Rtc* ClockCompanion::chip() const { return anyRtcUsed ? rtc_ : nullptr; }

ClockCompanion::ClockCompanion() : CompanionState() {}

void ClockCompanion::begin(Stream& stream) {
    stream_ = &stream;
    lookedAt_ = static_cast<uint32_t>(millis());
    byteAt_ = static_cast<uint16_t>(lookedAt_);  // the quiet after begin() is counted from here
}

bool ClockCompanion::waitForTime(unsigned long ms) {
    // The library's one wait, for a setup() that goes on for seconds (a card, a display) after
    // begin(): the PC that reset the board by opening its port sends the time meanwhile.
    const uint32_t start = static_cast<uint32_t>(millis());
    for (;;) {
        poll();
        if (arrived_ || static_cast<uint32_t>(millis()) - start >= ms) break;
        yield();
    }
    advanceClock();
    return isSet_;
}

bool ClockCompanion::useRTC(Rtc& rtc) {
    rtc_ = &rtc;
    anyRtcUsed = true;
    // Start-up only reads: a reset must neither set the chip's time back nor halt it.
    DateTime time;
    if (rtc.use(time, false)) {
        setTime(time);
        isSet_ = true;
    }
    return rtc.inUse();
}

void ClockCompanion::update() {
    // Kept up in every loop(), the board's counter never meets the 49.7-day wrap of millis().
    advanceClock();
    poll();
}

void ClockCompanion::poll() {
    if (stream_ == nullptr) return;
    if (!greeted_) {
        // Most boards restart when the PC opens their port, and the boot loader takes the PC's first
        // message: this line tells the PC that the sketch now listens, and it sends the time again.
        // Said here, not in begin(): a Serial.begin() after begin() would keep it in the core's send
        // buffer until the next write. Neither the PC's word nor its stop word.
        greeted_ = true;
        say(CLOCK_COMPANION_TEXT("ClockCompanion started\r\n"));
    }
    const uint32_t lookAt = static_cast<uint32_t>(millis());
    const uint32_t sinceLook = lookAt - lookedAt_;
    lookedAt_ = lookAt;
    // What has arrived, and no more: the sketch's loop() goes on at once. For a sketch that reads
    // from the object, no more than its room takes: the rest waits in the core's buffer, as it would
    // without the library.
    bool came = false;
    int waiting = stream_->available();
    for (; waiting > 0 && (sieve_.hasRoom() || !sketchReads_); --waiting) {
        const int c = stream_->read();
        if (c < 0) break;
        came = true;
        DateTime time;
        const MessageKind kind = sieve_.feed(static_cast<uint8_t>(c), time);
        if (kind != noMessage) takeMessage(kind, time, lookAt, sinceLook, static_cast<uint32_t>(micros()));
    }
    // Bytes left in the core's buffer for want of room wait there: a message among them, read at a
    // later look, tells no moment.
    if (waiting > 0) lookedAt_ = lookAt - promptLookMs;
    const uint16_t quiet = came || waiting != 0 ? 0 : quietFor(lookAt);
    if (came) byteAt_ = static_cast<uint16_t>(lookAt);
    if (quiet >= holdMs) sieve_.release();
    // Until the line has first been quiet, what comes is the tail of a message that the board's
    // reset cut, garbled: a sketch that answers each unknown byte would keep the PC from its answer.
    if (!settled_) {
        if (quiet >= startQuietMs) {
            sieve_.release();
            settled_ = true;
        }
        sieve_.discard();
    }
}

void ClockCompanion::takeMessage(MessageKind kind, DateTime& time, uint32_t at, uint32_t sinceLook,
                                 uint32_t us) {
    // The clock is set as the message's last byte is read.
    const uint32_t second = secondsSince2000(time);
    const int16_t lead = leadMs(second);
    if (kind == secondMessage && isSet_ && lead > -secondMessageNearMs && lead < secondMessageNearMs) {
        // The PC's message on the second, whose last byte came as the PC's second turned: the
        // clock's second now turns with the PC's (and the RTC's, whose countdown restarts when its
        // seconds are written), without a word. One that waited in the port for who knows how long
        // tells nothing. One read at once is a sample of the rate of the board's own counter, which
        // keeps its phase when the sample lies off the line that the others draw. Otherwise the
        // PC's second began between the last look and this one: the clock's phase moves to the
        // nearer end of that time if it lies outside.
        if (sinceLook >= promptLookMs) return;
        uint32_t begun = at;
        if (sinceLook <= preciseLookMs) {
            const bool ownCounter = chip() == nullptr || !chip()->keepsTime();
            if (ownCounter) {
                if (!rate_.take(second, us)) return;
                keepLearned();
            }
        } else if (lead < -static_cast<int16_t>(sinceLook)) {
            begun -= sinceLook;
        } else if (lead <= 0) {
            return;
        }
        setClock(second);
        tickMs_ = begun;
        if (chip() != nullptr) chip()->setSecond(time, begun);
        arrived_ = true;
        return;
    }
    // A time message, from the PC's search, or a message on the second far from the board's clock
    // (a daylight saving change, a board that restarted): a new time, answered. The rate stays.
    rate_.restart();
    if (keptAccess != nullptr) keptWrites = 0;
    store(time);
    arrived_ = true;
    newTime_ = true;
    answer();
}

// How far the time `second` (since 2000) is ahead of the board's clock, in ms; farMs for a time
// seconds away.
int16_t ClockCompanion::leadMs(uint32_t second) {
    advanceClock();
    // Two more than the whole seconds that the message is ahead of the board.
    const uint32_t ahead = second - clock_ + 2;
    if (ahead > 4) return farMs;
    // In ms, from the board's last turn: 4000 at most, less a second at most, in 16 bits.
    return static_cast<int16_t>(static_cast<int16_t>(ahead * 1000U) -
                                static_cast<int16_t>(millis() - tickMs_) - 2000);
}

bool ClockCompanion::adjust(const DateTime& time) {
    if (!isValidDateTime(time)) return false;
    DateTime kept = time;
    store(kept);
    return true;
}

void ClockCompanion::store(DateTime& time) {
    setTime(time);
    isSet_ = true;
    if (chip() != nullptr && chip()->use(time, true)) setTime(time);
}

bool ClockCompanion::timeArrived() {
    const bool arrived = arrived_;
    arrived_ = false;
    return arrived;
}

bool ClockCompanion::newTimeArrived() {
    const bool arrived = newTime_;
    newTime_ = false;
    return arrived;
}

DateTime ClockCompanion::now() {
    advanceClock();
    DateTime time{};  // year 0: a date no clock holds
    if (isSet_) {
        // A read that failed (a loose wire, a bus held low): the board's counter goes on from the
        // chip's last time, and holds the chip's last time too.
        if (chip() != nullptr && chip()->tell(static_cast<uint32_t>(millis()), time)) setTime(time);
        dateTimeAt(clock_, time);
    }
    return time;
}

uint32_t ClockCompanion::unixTime() {
    const DateTime time = now();
    return isSet_ ? secondsSince2000(time) + secondsFrom1970To2000 : 0;
}

ClockCompanion::ClockKind ClockCompanion::clockKind() const {
    // A chip in use, and keeping the time or new (it holds none yet): a read that failed after the
    // time was set leaves the board's counter keeping it.
    if (chip() == nullptr || !chip()->inUse() || (isSet_ && !chip()->keepsTime())) return boardClock;
    return chip()->kind() == ds3231Rtc ? ds3231Clock : ds1307Clock;
}

// One copy for the answer and the sketch.
__attribute__((noinline)) ClockCompanion::Text ClockCompanion::clockName() const {
    const ClockKind kind = clockKind();
    if (kind == boardClock) return CLOCK_COMPANION_TEXT("clock");
    return kind == ds3231Clock ? CLOCK_COMPANION_TEXT("DS3231") : CLOCK_COMPANION_TEXT("DS1307");
}

// One call site for the sketch's looks.
__attribute__((noinline)) void ClockCompanion::pollForTheSketch() {
    sketchReads_ = true;
    poll();
}

int ClockCompanion::available() {
    pollForTheSketch();
    return sieve_.available();
}

int ClockCompanion::read() {
    pollForTheSketch();
    return sieve_.read();
}

int ClockCompanion::peek() {
    pollForTheSketch();
    return sieve_.peek();
}

// Nothing goes out before begin() has named the port.
size_t ClockCompanion::write(uint8_t byte) { return stream_ != nullptr ? stream_->write(byte) : 0; }

void ClockCompanion::flush() {
    if (stream_ != nullptr) stream_->flush();
}

void ClockCompanion::advanceClock() {
    // A second of the PC's lasts 1000 ms of millis() and the rate's lengthening, whose parts of a
    // millisecond (in 1/1024 ms) are carried from second to second. Differences of the counter stay
    // right across its wrap. The seconds are counted one by one: a loop() that calls update() counts
    // one at a time, and a gap of a day takes a fraction of a second.
    uint32_t elapsed = static_cast<uint32_t>(millis()) - tickMs_;
    for (;;) {
        const int16_t carried = static_cast<int16_t>(tickPart_ + rate_.lengthening());
        const uint16_t length = static_cast<uint16_t>(1000 + (carried >> 10));
        if (elapsed < length) return;
        elapsed -= length;
        tickMs_ += length;
        tickPart_ = static_cast<uint16_t>(carried & 1023);
        ++clock_;
        // A time library counts 1000 ms of millis() a second: a turn that the rate moved sets it again.
        if (length != 1000 && isSet_) arrived_ = true;
    }
}

void ClockCompanion::setTime(const DateTime& time) { setClock(secondsSince2000(time)); }

void ClockCompanion::setClock(uint32_t second) {
    clock_ = second;
    tickMs_ = static_cast<uint32_t>(millis());
    tickPart_ = 0;
}

void ClockCompanion::answer() {
    // "ARDUINO DS3231 set to 08:05:09 21/03/2014 [sync2]": the word the PC looks for, which clock
    // was set, and the mark that asks for the message on the second. At most 80 bytes: one read.
    char text[20];
    DateTime time;
    dateTimeAt(clock_, time);
    formatDateTime(time, text);
    say(CLOCK_COMPANION_TEXT("ARDUINO "));
    say(clockName());
    say(CLOCK_COMPANION_TEXT(" set to "));
    stream_->write(reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    if (chip() != nullptr && !chip()->inUse())
        say(chip()->kind() == otherChip ? CLOCK_COMPANION_TEXT(" (0x68 is no DS1307 or DS3231)")
                                        : CLOCK_COMPANION_TEXT(" (no RTC answers)"));
    // [sync2]: the messages on the second end in '#', and come again while the PC's program runs.
    say(CLOCK_COMPANION_TEXT(" [sync2]\r\n"));
}

// One call site for the library's texts, each byte through write() as a sketch's print() sends it.
__attribute__((noinline)) void ClockCompanion::say(Text text) { print(text); }

void ClockCompanion::keepRateWith(KeptRateAccess access) {
    keptAccess = access;
    LearnedRate kept;
    if (readKept(kept)) rate_.setLearned(kept);
}

void ClockCompanion::keepLearned() {
    if (keptAccess == nullptr || keptWrites >= maxKeptWrites) return;
    LearnedRate kept{};
    if (!readKept(kept)) kept = LearnedRate{};
    if (!rate_.differsFrom(kept)) return;
    const LearnedRate now = rate_.learned();
    uint8_t bytes[keptRateBytes];
    memcpy(bytes, &now.sixteenths, 4);
    memcpy(bytes + 4, &now.certainty, 2);
    bytes[keptRateBytes - 1] = checkOf(bytes);
    keptAccess(bytes, true);
    ++keptWrites;
}

bool ClockCompanion::readKept(LearnedRate& kept) {
    uint8_t bytes[keptRateBytes];
    keptAccess(bytes, false);
    if (checkOf(bytes) != bytes[keptRateBytes - 1]) return false;
    memcpy(&kept.sixteenths, bytes, 4);
    memcpy(&kept.certainty, bytes + 4, 2);
    return true;
}
