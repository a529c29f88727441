/*
 * Writes a synthetic run as ADC text, repeatable from its seed and options, and parses the command
 * line that sets those options. generate_run and generate_run_string wrap a file or a string in a
 * sink; RunWriter works out the noise-free frame once, then formats line after line into one
 * buffer and passes it to the sink in blocks. Random numbers come from a single Rng in a fixed
 * order, so adding, dropping or moving a draw changes what follows it. One option table serves
 * both the help text and parse_gen_command, which fills a GenCommand and generates nothing.
 */
#include "tools/adc_gen.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace ampgain {

namespace {

// The size at which the buffer is flushed, not its full length: RunWriter allocates kMaxLineBytes
// more, for the line that crosses it.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// "1023 " per field and "\r\n"; the field copy writes 8 bytes, so keep slack.
constexpr std::size_t kMaxLineBytes = kNChan * 5 + 2 + 8;

// The xoshiro256** generator, seeded through splitmix64. It uses unsigned 64-bit integer
// arithmetic alone, so a seed gives the same sequence on every machine.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) {
        for (auto& word : s_) {
            // splitmix64 advances `seed` through its reference, and its mixing is one to one, so
            // the four words differ. They therefore cannot all be zero, a state this generator
            // would never leave.
            word = splitmix64(seed);
        }
    }

    std::uint64_t next() {
        // The result and `t` both need s_[1] as it was before the update, so they are taken first;
        // the order of the xors below matters too.
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

  private:
    // k must be in 1..63, since a shift by 64 is undefined.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    static std::uint64_t splitmix64(std::uint64_t& state) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::uint64_t s_[4];
};

// Natural log of a normal double x > 0 from bit operations and + - * / only, so
// that every machine gets the same bits (libm's log may differ in the last place).
inline double log_positive(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // x = m * 2^e with m in [sqrt(1/2), sqrt(2)), as musl's log splits it.
    const std::int64_t tmp = static_cast<std::int64_t>(bits - 0x3fe6a09e667f3bcdULL);
    // The shift rounds down, so e is negative for x below sqrt(1/2). For x = 0.25, tmp is about
    // -1.41 * 2^52, which gives e = -2 and m = 1.
    const std::int64_t e = tmp >> 52;
    // The masked part of tmp is e * 2^52, so the subtraction takes e out of the exponent field and
    // leaves the bits of m.
    const std::uint64_t mbits = bits - (static_cast<std::uint64_t>(tmp) & (0xfffULL << 52));
    double m;
    std::memcpy(&m, &mbits, sizeof m);
    // log m = 2 atanh(t), |t| < 0.172.
    const double t = (m - 1.0) / (m + 1.0);
    const double t2 = t * t;
    // Horner's rule for atanh(t)/t = 1 + t^2/3 + t^4/5 + ... + t^14/15. With |t| < 0.172 the first
    // term left out, t^16/17, is below 1e-13. Regrouping these operations could change the last
    // bits and with them the generated text.
    double p = 1.0 / 15.0;
    p = p * t2 + 1.0 / 13.0;
    p = p * t2 + 1.0 / 11.0;
    p = p * t2 + 1.0 / 9.0;
    p = p * t2 + 1.0 / 7.0;
    p = p * t2 + 1.0 / 5.0;
    p = p * t2 + 1.0 / 3.0;
    p = p * t2 + 1.0;
    return static_cast<double>(e) * 0.69314718055994530942 + 2.0 * t * p;
}

// Fills `out` with standard normal deviates, two per accepted point (Marsaglia's
// polar form of Box-Muller). Points are drawn first and transformed after, so
// that the transforms of a line run without a branch between them.
void fill_gaussian(Rng& rng, std::array<double, kNChan>& out) {
    constexpr int kPairs = kNChan / 2;
    double us[kPairs];
    double vs[kPairs];
    double ss[kPairs];
    // Each point is stored at i, but i moves on only if the point is accepted, so the next draw
    // overwrites a rejected one. The number of draws per line thus varies, while the sequence
    // still depends on the seed alone.
    for (int i = 0; i < kPairs;) {
        // 32 random bits for each coordinate are plenty for counts-level noise.
        const std::uint64_t r = rng.next();
        // Read as a signed 32-bit number and scaled by 2^-31, each half of the word lands in [-1,
        // 1): 0x40000000 gives 0.5 and 0x80000000 gives -1.
        const double u = static_cast<double>(static_cast<std::int32_t>(r >> 32)) * 0x1p-31;
        const double v = static_cast<double>(static_cast<std::int32_t>(r & 0xffffffffU)) * 0x1p-31;
        const double s = u * u + v * v;
        us[i] = u;
        vs[i] = v;
        ss[i] = s;
        // Points outside the unit circle would spoil the distribution, and s = 0 would break the
        // logarithm and the division below.
        i += (s < 1.0 && s > 0.0) ? 1 : 0;
    }
    for (int i = 0; i < kPairs; ++i) {
        // For u = 0.6 and v = 0, s is 0.36 and f about 2.382, giving the deviates 1.429 and 0.
        const double f = std::sqrt(-2.0 * log_positive(ss[i]) / ss[i]);
        out[2 * i] = us[i] * f;
        out[2 * i + 1] = vs[i] * f;
    }
}

// One standard normal deviate, by the same polar form; the second of the pair
// is not used.
double one_gaussian(Rng& rng) {
    for (;;) {
        const std::uint64_t r = rng.next();
        const double u = static_cast<double>(static_cast<std::int32_t>(r >> 32)) * 0x1p-31;
        const double v = static_cast<double>(static_cast<std::int32_t>(r & 0xffffffffU)) * 0x1p-31;
        const double s = u * u + v * v;
        // Both this test and the layout of the draw match fill_gaussian; a rejected point costs
        // one more random word.
        if (s < 1.0 && s > 0.0) return u * std::sqrt(-2.0 * log_positive(s) / s);
    }
}

// The text has a fixed size of 8 bytes so that put() can copy it as one block, whatever the number
// of digits.
struct FieldText {
    char text[8];  // digits then ' '
    int size;      // digits and the space
};

constexpr std::array<FieldText, kGenAdcMax + 1> make_field_table() {
    std::array<FieldText, kGenAdcMax + 1> table{};
    for (int v = 0; v <= kGenAdcMax; ++v) {
        // Room for four digits, so kGenAdcMax must stay below 10000.
        char digits[4] = {};
        int n = 0;
        int x = v;
        // Digits come out last first and are turned round below: 207 gives 7, 0, 2, then the text
        // "207 " with size 4. Testing after the first pass lets 0 produce one digit.
        do {
            digits[n++] = static_cast<char>('0' + x % 10);
            x /= 10;
        } while (x > 0);
        for (int i = 0; i < n; ++i) {
            table[v].text[i] = digits[n - 1 - i];
        }
        table[v].text[n] = ' ';
        table[v].size = n + 1;
    }
    return table;
}

constexpr std::array<FieldText, kGenAdcMax + 1> kFieldTable = make_field_table();

// Rounds to the nearest count, halves upwards, and clamps to 0..kGenAdcMax, the range put() may
// index: 149.5 becomes 150 and -3 becomes 0.
inline int to_adc(double x) {
    if (!(x >= 0.0)) return 0;  // also NaN
    if (x > kGenAdcMax) return kGenAdcMax;
    return static_cast<int>(x + 0.5);
}

// Builds the run in a fixed buffer and hands full blocks to `sink`, which
// returns false on a write error.
template <class Sink>
class RunWriter {
  public:
    // Keeps references to `opt` and `sink`, so both must outlive the writer. The channels' noise
    // is worked out once here, and noisy_ is set if at least one channel has some.
    RunWriter(const GenOptions& opt, Sink& sink)
        : opt_(opt), sink_(sink), rng_(opt.seed), buf_(new char[kBufferSize + kMaxLineBytes]) {
        p_ = buf_.get();
        for (int ch = 0; ch < kNChan; ++ch) {
            sigma_[ch] = gen_channel_noise(opt, ch);
            noisy_ = noisy_ || sigma_[ch] > 0.0;
        }
    }

    // Writes one group of zero lines first and one after every frame, so neighbouring frames share
    // a group. Two frames of 240 lines with 20 zero lines make 20 + 2 * (240 + 20) = 540 lines.
    // Returns false as soon as a write has failed.
    bool run() {
        const int length = gen_frame_length(opt_);
        const int zeros = opt_.zeroLines > 0 ? opt_.zeroLines : 0;
        // Must come before the first data_line, which reads its means from the template.
        build_template(length);
        for (int i = 0; i < zeros && ok_; ++i) {
            zero_line();
        }
        const bool bySize = opt_.minBytes > 0;
        // A set minBytes replaces the frame count. The size is checked between frames only, so the
        // last frame and its zero lines are complete and the output may exceed minBytes.
        for (int f = 0; ok_ && (bySize ? written() < opt_.minBytes : f < opt_.frames); ++f) {
            for (int i = 0; i < length && ok_; ++i) {
                data_line(&mean_[std::size_t(i) * kNChan]);
            }
            for (int i = 0; i < zeros && ok_; ++i) {
                zero_line();
            }
        }
        // The last block is usually shorter than kBufferSize and has not been flushed by end_line.
        if (ok_ && p_ != buf_.get()) flush();
        return ok_;
    }

  private:
    // Counts the bytes still in the buffer too, so the size check in run() does not depend on when
    // blocks are flushed.
    std::uint64_t written() const { return flushed_ + std::uint64_t(p_ - buf_.get()); }

    // Noise-free value of every sample of a frame: baseline plus pulses.
    void build_template(int length) {
        const DetectorConfig& cfg = detector_config(opt_.config);
        mean_.assign(std::size_t(length) * kNChan, 0.0);
        for (int i = 0; i < length; ++i) {
            for (int ch = 0; ch < kNChan; ++ch) {
                mean_[std::size_t(i) * kNChan + ch] = opt_.baselines[ch];
            }
        }
        for (int ch = 0; ch < kNChan; ++ch) {
            if (!gen_pulsed(opt_, ch)) continue;
            for (int s = 0; s < cfg.nSteps; ++s) {
                const double charge = cfg.mVSteps[s] * cfg.chargeScale;
                // The pulse height in mV divided by kScaleFactorADC is in ADC counts, the unit of
                // the baselines it is added to.
                const double amplitude = gen_pulse_mv(opt_, ch, charge) / kScaleFactorADC;
                const int peak = cfg.firstPeak + kSpacing * s + opt_.timingOffset[ch];
                for (int k = -kGenPulseHalfWidth; k <= kGenPulseHalfWidth; ++k) {
                    const int i = peak + k;
                    // A timing offset or a short frame can push part of a pulse, or the whole of
                    // it, past the ends; those samples are dropped.
                    if (i < 0 || i >= length) continue;
                    // Added rather than assigned, so the pulse sits on the baseline and
                    // overlapping pulses sum. The shape is stored for one side only and mirrored
                    // by the index |k|.
                    mean_[std::size_t(i) * kNChan + ch] +=
                        amplitude * kGenPulseShape[k < 0 ? -k : k];
                }
            }
        }
    }

    // Needs at least one put() on the line before it, because it overwrites the byte before p_.
    void end_line() {
        // The last field's trailing space becomes the line end.
        if (opt_.crlf) {
            // With "\r\n" the space becomes '\r' and the line grows by one byte.
            p_[-1] = '\r';
            *p_++ = '\n';
        } else {
            p_[-1] = '\n';
        }
        // Checked once per line: the buffer may run past kBufferSize by at most the line just
        // written, which the extra kMaxLineBytes holds. Blocks therefore end at line ends.
        if (p_ - buf_.get() >= static_cast<std::ptrdiff_t>(kBufferSize)) flush();
    }

    // v must be in 0..kGenAdcMax, as nothing checks it here.
    void put(int v) {
        const FieldText& f = kFieldTable[v];
        // Copies 8 bytes but advances by the field's size, so the next field overwrites the
        // excess. After the last field of a line the excess falls into the buffer's slack.
        std::memcpy(p_, f.text, sizeof f.text);
        p_ += f.size;
    }

    // `mean` points to the kNChan template values of one line. The three branches draw different
    // amounts of random numbers, and none without noise.
    void data_line(const double* mean) {
        if (opt_.commonMode > 0.0) {
            // The channels' deviates are drawn before the common one; swapping the two would
            // change the run for a given seed.
            if (noisy_) fill_gaussian(rng_, noise_);
            const double common = opt_.commonMode * one_gaussian(rng_);
            for (int ch = 0; ch < kNChan; ++ch) {
                put(to_adc(mean[ch] + common + (noisy_ ? sigma_[ch] * noise_[ch] : 0.0)));
            }
        } else if (noisy_) {
            fill_gaussian(rng_, noise_);
            for (int ch = 0; ch < kNChan; ++ch) {
                put(to_adc(mean[ch] + sigma_[ch] * noise_[ch]));
            }
        } else {
            for (int ch = 0; ch < kNChan; ++ch) {
                put(to_adc(mean[ch]));
            }
        }
        end_line();
    }

    // 32 values in 0..30, four from each random word.
    void zero_line() {
        for (int w = 0; w < kNChan / 4; ++w) {
            std::uint64_t r = rng_.next();
            for (int j = 0; j < 4; ++j) {
                // Scales 16 random bits to 0..30 without a division: 65535 * 31 >> 16 is 30, and
                // 32768 gives 15.
                put(static_cast<int>(((r & 0xffff) * 31) >> 16));
                r >>= 16;
            }
        }
        end_line();
    }

    void flush() {
        const std::size_t n = std::size_t(p_ - buf_.get());
        // A failure is only recorded here. The buffer is emptied all the same, so the line in
        // progress always has room, and the loops in run() stop on ok_.
        if (!sink_(buf_.get(), n)) ok_ = false;
        flushed_ += n;
        p_ = buf_.get();
    }

    const GenOptions& opt_;
    Sink& sink_;
    Rng rng_;
    std::unique_ptr<char[]> buf_;
    char* p_ = nullptr;
    std::uint64_t flushed_ = 0;
    bool ok_ = true;
    // One row of kNChan values per data line of a frame, reused for every frame.
    std::vector<double> mean_;
    // Scratch space for one line's deviates, refilled for each data line when noisy_ is set.
    std::array<double, kNChan> noise_{};
    std::array<double, kNChan> sigma_{};
    bool noisy_ = false;
};

template <class Sink>
bool write_run(const GenOptions& opt, Sink& sink) {
    RunWriter<Sink> writer(opt, sink);
    return writer.run();
}

}  // namespace

std::array<double, kNChan> default_gains() {
    std::array<double, kNChan> g{};
    // A permutation of the channels, so a channel mix-up changes the result;
    // the range keeps Oxel's largest step below kMaxPeakVal.
    for (int ch = 0; ch < kNChan; ++ch) {
        // 13 has no common factor with 32, so the products modulo 32 take each value once: channel
        // 0 gets 8.00, channel 1 gets 8.65 and channel 5 gets 8.05.
        g[ch] = 8.0 + 0.05 * ((13 * ch) % kNChan);
    }
    return g;
}

std::array<double, kNChan> default_baselines() {
    std::array<double, kNChan> b{};
    for (int ch = 0; ch < kNChan; ++ch) {
        // Also a permutation, as 7 is odd: the values run from 150 to 243 in steps of 3, with
        // channel 0 at 159 and channel 1 at 180.
        b[ch] = 150.0 + 3.0 * ((7 * ch + 3) % kNChan);
    }
    return b;
}

// A negative entry in channelNoise stands for "not set" and falls back to the common noise, while
// 0 is a value of its own and silences the channel. The result is never negative.
double gen_channel_noise(const GenOptions& opt, int ch) {
    const double sigma = opt.channelNoise[ch] >= 0.0 ? opt.channelNoise[ch] : opt.noise;
    return sigma > 0.0 ? sigma : 0.0;
}

// evenOnly mutes the odd channels and oddOnly the even ones, so with both set no channel is
// pulsed.
bool gen_pulsed(const GenOptions& opt, int ch) {
    return ch % 2 == 1 ? !opt.evenOnly : !opt.oddOnly;
}

double gen_pulse_mv(const GenOptions& opt, int ch, double charge) {
    const DetectorConfig& cfg = detector_config(opt.config);
    // Takes the first step as the largest charge, so the configuration must list it first and it
    // must not be zero.
    const double qMax = cfg.mVSteps[0] * cfg.chargeScale;
    // With gain 8 and nonlinearity 0.1, the full charge gives 8.8 * qMax and half of it 8 * 0.5 *
    // 1.05 = 4.2 * qMax.
    return opt.gains[ch] * charge * (1.0 + opt.nonlinearity[ch] * charge / qMax);
}

int gen_frame_length(const GenOptions& opt) {
    if (opt.frameLength > 0) return opt.frameLength;
    return detector_config(opt.config).genFrameLength;
}

bool generate_run(const GenOptions& opt, std::FILE* out) {
    auto sink = [out](const char* data, std::size_t n) {
        return std::fwrite(data, 1, n, out) == n;
    };
    const bool ok = write_run(opt, sink);
    // fwrite may merely fill the stream's own buffer, so a full disk can first show in fflush. It
    // stands on the left so that it runs even after a failed write. The stream stays open for the
    // caller.
    return std::fflush(out) == 0 && ok;
}

std::string generate_run_string(const GenOptions& opt) {
    std::string s;
    auto sink = [&s](const char* data, std::size_t n) {
        s.append(data, n);
        return true;
    };
    // The result can be ignored because this sink always returns true.
    write_run(opt, sink);
    return s;
}

// ---- command line ----

namespace {

std::optional<long long> parse_int(std::string_view text, long long lo, long long hi) {
    // strtoll would skip leading blanks and accept a '+'; testing the first character rules both
    // out.
    if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        return std::nullopt;
    // strtoll needs a terminating zero, which a string_view does not promise.
    const std::string s(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error must be
    // removed first.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // Comparing `end` with the end of the text rejects "12x", and also a lone "-", for which
    // nothing is converted.
    if (errno != 0 || end != s.c_str() + s.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // A '-' must be refused here, because strtoull would take "-1" and return 2^64 - 1.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view text) {
    if (text.empty() || !(text[0] == '-' || text[0] == '+' || text[0] == '.' ||
                          (text[0] >= '0' && text[0] <= '9'))) {
        return std::nullopt;
    }
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // The first-character test stops "inf" and "nan", but "-inf" gets past it and is caught by
    // isfinite.
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

Error bad_value(std::string_view option, std::string_view value, std::string_view want) {
    return Error{std::string(option) + ": '" + std::string(value) + "' is not " +
                 std::string(want)};
}

// One option of ampgain-gen: how it is written, what it does, and how its
// value (empty for a flag) sets the options; `set` fails with the reason the
// value is bad.
struct GenOption {
    std::string_view name;
    std::string_view metavar;  // empty for a flag
    std::string_view help;     // continuation lines start with 22 spaces
    // A plain function pointer, so the lambdas in the table must not capture. `name` is passed
    // along for the error message.
    Result<void> (*set)(std::string_view name, std::string_view value, GenOptions& opt);
};

template <long long kLo, long long kHi>
Result<void> set_int(std::string_view name, std::string_view value, int& target) {
    const std::optional<long long> n = parse_int(value, kLo, kHi);
    if (!n) {
        return bad_value(name, value,
                         "an integer in " + std::to_string(kLo) + ".." + std::to_string(kHi));
    }
    // The cast keeps the value only while kLo and kHi lie within int. On a bad value `target` is
    // left as it was.
    target = static_cast<int>(*n);
    return {};
}

template <bool GenOptions::*kFlag>
Result<void> set_flag(std::string_view, std::string_view, GenOptions& opt) {
    opt.*kFlag = true;
    return {};
}

Result<void> set_non_negative(std::string_view name, std::string_view value, double& target) {
    const std::optional<double> x = parse_double(value);
    if (!x || *x < 0.0) return bad_value(name, value, "a non-negative number");
    target = *x;
    return {};
}

// "CH:V[,CH:V...]": a value for each channel named, parsed by `parse`,
// which gives none for a value it does not take.
template <class T, class Parse>
Result<void> set_channels(std::string_view name, std::string_view value,
                          std::array<T, kNChan>& target, std::string_view want, Parse parse) {
    // Works on a copy, so a bad item late in the list leaves `target` untouched. Channels not
    // named keep their values, which lets a repeated option add to an earlier one; for a channel
    // named twice the last value wins.
    std::array<T, kNChan> out = target;
    std::string_view rest = value;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const std::size_t colon = item.find(':');
        const std::optional<long long> ch =
            colon == item.npos ? std::nullopt : parse_int(item.substr(0, colon), 0, kNChan - 1);
        // Returns before `colon` is used below. A trailing comma leaves an empty item, which has
        // no colon and so fails here.
        if (!ch) return bad_value(name, item, "CH:VALUE with CH in 0..31");
        const std::string_view v = item.substr(colon + 1);
        const std::optional<T> parsed = parse(v);
        if (!parsed) return bad_value(name, v, want);
        out[static_cast<std::size_t>(*ch)] = *parsed;
        if (comma == rest.npos) break;
        rest = rest.substr(comma + 1);
    }
    target = out;
    return {};
}

std::optional<double> parse_non_negative(std::string_view text) {
    const std::optional<double> x = parse_double(text);
    if (!x || *x < 0.0) return std::nullopt;
    return x;
}

// The rows are printed by gen_usage in this order and searched by parse_gen_command, so a new
// option needs just a row here. A row with an empty metavar is a flag.
const GenOption kGenOptions[] = {
    {"--seed", "N", "random seed (default 1)",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         const std::optional<std::uint64_t> seed = parse_u64(value);
         if (!seed) return bad_value(name, value, "an unsigned integer");
         opt.seed = *seed;
         return {};
     }},
    {"--oxel", "", "Oxel configuration (default TPC)",
     [](std::string_view, std::string_view, GenOptions& opt) -> Result<void> {
         opt.config = config_by_label("Oxel");
         return {};
     }},
    {"--frames", "N", "number of frames (default 50)",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_int<0, INT_MAX>(name, value, opt.frames);
     }},
    {"--frame-length", "N", "data lines per frame, 1..100000 (default TPC 240, Oxel 230)",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_int<1, kGenMaxFrameLength>(name, value, opt.frameLength);
     }},
    {"--zero-lines", "N", "zero lines before, between and after the frames (default 20)",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_int<0, kGenMaxZeroLines>(name, value, opt.zeroLines);
     }},
    {"--gain", "G",
     "gain of every channel in mV/fC (default 8.00..9.55 spread\n"
     "                      over the channels)",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         double x = 0.0;
         Result<void> set = set_non_negative(name, value, x);
         // Sets every channel, so --gain after --gains replaces the whole list, and the other way
         // round.
         if (set) opt.gains.fill(x);
         return set;
     }},
    {"--gains", "G0,...,G31", "gain of each channel in mV/fC",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         std::array<double, kNChan> g{};
         std::string_view rest = value;
         for (int ch = 0; ch < kNChan; ++ch) {
             const std::size_t comma = rest.find(',');
             const std::string_view item = rest.substr(0, comma);
             if (Result<void> set = set_non_negative(name, item, g[ch]); !set) return set;
             const bool last = ch == kNChan - 1;
             // The comma must be missing exactly at the last channel: missing earlier means too
             // few gains, present there means too many.
             if ((comma == rest.npos) != last) {
                 return Error{std::string(name) + ": expected 32 comma-separated gains"};
             }
             if (!last) rest = rest.substr(comma + 1);
         }
         // Assigned only after the whole list has parsed, so an error leaves the former gains in
         // place.
         opt.gains = g;
         return {};
     }},
    {"--noise", "R", "gaussian noise rms in ADC counts (default 1.5)",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_non_negative(name, value, opt.noise);
     }},
    {"--common-mode", "R",
     "gaussian noise rms in ADC counts common to all channels\n"
     "                      of a line (default 0: none)",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_non_negative(name, value, opt.commonMode);
     }},
    {"--channel-noise", "L",
     "L = CH:R,...: noise rms R of channel CH in ADC counts,\n"
     "                      replacing --noise for that channel",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_channels(name, value, opt.channelNoise, "a non-negative number",
                             parse_non_negative);
     }},
    {"--pedestal", "L", "L = CH:P,...: pedestal P of channel CH in ADC counts",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_channels(name, value, opt.baselines, "a non-negative number",
                             parse_non_negative);
     }},
    {"--timing", "L",
     "L = CH:N,...: the pulses of channel CH N samples late\n"
     "                      (negative: early), N in -10..10",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_channels(name, value, opt.timingOffset, "an integer in -10..10",
                             [](std::string_view t) -> std::optional<int> {
                                 const std::optional<long long> n = parse_int(t, -10, 10);
                                 if (!n) return std::nullopt;
                                 return static_cast<int>(*n);
                             });
     }},
    {"--nonlinearity", "L",
     "L = CH:C,...: channel CH gives gain x Q x (1 + C Q / Qmax)\n"
     "                      for a charge Q, Qmax the largest step's; C in -1..1",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         return set_channels(name, value, opt.nonlinearity, "a number in -1..1",
                             [](std::string_view t) -> std::optional<double> {
                                 const std::optional<double> c = parse_double(t);
                                 if (!c || *c < -1.0 || *c > 1.0) return std::nullopt;
                                 return c;
                             });
     }},
    {"--odd-only", "", "pulse the odd channels only", set_flag<&GenOptions::oddOnly>},
    {"--even-only", "", "pulse the even channels only", set_flag<&GenOptions::evenOnly>},
    {"--crlf", "", "end lines with \"\\r\\n\"", set_flag<&GenOptions::crlf>},
    {"--size-mb", "M",
     "write frames until the file holds at least M MiB\n"
     "                      (overrides --frames)",
     [](std::string_view name, std::string_view value, GenOptions& opt) -> Result<void> {
         const std::optional<double> x = parse_double(value);
         if (!x || *x <= 0.0 || *x > 1e6) return bad_value(name, value, "a number in (0, 1e6]");
         // Rounded up, so that even a tiny M gives at least 1 byte; 0 would switch back to
         // counting frames. For M = 0.5 this is 524288.
         opt.minBytes = static_cast<std::uint64_t>(std::ceil(*x * 1048576.0));
         return {};
     }},
};

// Names must match in full, without abbreviations. The pointer refers to the static table, and
// null means unknown.
const GenOption* find_option(std::string_view name) {
    for (const GenOption& o : kGenOptions) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

}  // namespace

std::string_view gen_usage() {
    // Built on the first call and kept for the life of the program, which is what keeps the
    // returned view valid.
    static const std::string usage = [] {
        std::string text =
            "Usage: ampgain-gen [options] OUTFILE\n"
            "Writes a deterministic synthetic test-pulse run in the ADC text format to\n"
            "OUTFILE (\"-\" = standard output).\n"
            "\n"
            "Options:\n";
        const auto row = [&text](std::string spelled, std::string_view help) {
            // Pads to 18 characters; with two spaces on either side the help starts at column 22,
            // where the continuation lines in the table start too. A longer spelling is not cut.
            spelled.resize(std::max<std::size_t>(spelled.size(), 18), ' ');
            text += "  " + spelled + "  " + std::string(help) + "\n";
        };
        for (const GenOption& o : kGenOptions) {
            row(std::string(o.name) + (o.metavar.empty() ? "" : " ") + std::string(o.metavar),
                o.help);
        }
        row("-h, --help", "show this help");
        return text;
    }();
    return usage;
}

// Goes through the arguments once, left to right, and stops at the first error. A later option
// overrides an earlier one, and options may follow OUTFILE.
Result<GenCommand> parse_gen_command(std::span<const std::string_view> args) {
    GenCommand cmd;
    bool haveOut = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // "-" alone is an OUTFILE, not an option. The empty argument is caught before arg[0] is
        // read and refused below.
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            if (arg.empty()) return fail("empty OUTFILE");
            if (haveOut) return Error{"more than one OUTFILE: '" + std::string(arg) + "'"};
            cmd.outPath = std::string(arg);
            haveOut = true;
            continue;
        }
        // Lets an OUTFILE start with '-': everything after this is taken as one.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Returns at once, so help works without OUTFILE and later arguments are not checked.
            cmd.help = true;
            return cmd;
        }
        std::string_view name = arg;
        std::string_view value;
        bool inlineValue = false;
        // Splits at the first '=', so a value may hold more of them. "--gain=" counts as an empty
        // value given inline and does not take the next argument.
        if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const GenOption* option = find_option(name);
        if (option == nullptr) return Error{"unknown option '" + std::string(arg) + "'"};
        if (option->metavar.empty()) {
            if (inlineValue) return Error{std::string(name) + " takes no value"};
        } else if (!inlineValue) {
            if (i + 1 >= args.size()) return Error{std::string(name) + " needs a value"};
            // Taken as it stands, even with a leading '-', so that "--timing -3:2" or a negative
            // number reaches the option's own check. Advancing i keeps the value from being read
            // as an argument again.
            value = args[++i];
        }
        if (Result<void> set = option->set(name, value, cmd.options); !set)
            return std::move(set).error();
    }
    if (!haveOut) return fail("missing OUTFILE");
    return cmd;
}

}  // namespace ampgain
