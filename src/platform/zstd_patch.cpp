/*
 * Encodes a file as a Zstandard frame against a base used as its prefix, and decodes such a frame.
 * For encoding, begin prepares the context and next is called until it returns true; for decoding,
 * the constructor does the preparation and decode is called until it returns 0. Both sides keep
 * the caller's pointers between calls. An error in decode goes back to the caller as a result,
 * while setup and encoding errors throw through checked.
 */
#include "platform/zstd_patch.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY  // the stable buffer modes and the memory estimate
#include <zstd.h>

namespace tl::installer {
namespace {

std::size_t checked(std::size_t result) {
    if (ZSTD_isError(result)) {
        throw std::runtime_error(std::string("Zstandard patching failed: ") +
                                 ZSTD_getErrorName(result));
    }
    return result;
}

// The smallest window that reaches from the end of the file back to the start of the base.
int windowLogFor(std::uint64_t baseSize, std::uint64_t inputSize) {
    const std::uint64_t reach = baseSize + inputSize;
    int log = ZSTD_WINDOWLOG_MIN;
    // A base of 6 MiB and a file of 3 MiB reach 9 MiB and give 24, since 2^23 is only 8 MiB. The
    // bound of 63 keeps the shift within the type.
    while (log < 63 && (std::uint64_t{1} << log) < reach)
        ++log;
    return log;
}

// `set` stands for the library's setter, so begin and estimateMemory apply one list, to a live
// context and to a parameter object. A parameter added here reaches the estimate too.
void setPatchParameters(auto set, int level, int windowLog) {
    checked(set(ZSTD_c_compressionLevel, level));
    checked(set(ZSTD_c_checksumFlag, 1));
    checked(set(ZSTD_c_enableLongDistanceMatching, 1));
    // Set explicitly, as the level's own window can be too short to reach the base.
    checked(set(ZSTD_c_windowLog, windowLog));
    // The whole file is handed over at once and stays in place: no copy of it in the context.
    checked(set(ZSTD_c_stableInBuffer, 1));
}

ZSTD_CCtx* cctxOf(void* context) {
    return static_cast<ZSTD_CCtx*>(context);
}
ZSTD_DCtx* dctxOf(void* context) {
    return static_cast<ZSTD_DCtx*>(context);
}

}  // namespace

ZstdPatchDecoder::ZstdPatchDecoder(const std::uint8_t* base, std::size_t baseSize,
                                   std::uint8_t* output, std::size_t outputSize)
    : context_(ZSTD_createDCtx()), output_(output), outputSize_(outputSize) {
    if (context_ == nullptr)
        throw std::runtime_error("Zstandard patching failed: out of memory");
    // The destructor does not run when the constructor throws, so the context is freed by hand.
    try {
        ZSTD_DCtx* dctx = dctxOf(context_);
        // A large window costs nothing here: the output is the window, nothing is buffered.
        checked(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX));
        checked(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1));
        // The library uses a prefix for one frame only, so another frame needs a new decoder.
        checked(ZSTD_DCtx_refPrefix(dctx, base, baseSize));
    } catch (...) {
        ZSTD_freeDCtx(dctxOf(context_));
        throw;
    }
}

ZstdPatchDecoder::~ZstdPatchDecoder() {
    ZSTD_freeDCtx(dctxOf(context_));
}

std::size_t ZstdPatchDecoder::decode(const void* input, std::size_t inputSize,
                                     std::size_t& inputPos) {
    ZSTD_inBuffer in{input, inputSize, inputPos};
    // The same buffer at every call, as the stable mode demands; the library moves pos.
    ZSTD_outBuffer out{output_, outputSize_, written_};
    const std::size_t result = ZSTD_decompressStream(dctxOf(context_), &out, &in);
    // Both positions are stored before anyone looks at the result, so they also move on an error.
    inputPos = in.pos;
    written_ = out.pos;
    return result;
}

bool ZstdPatchDecoder::isError(std::size_t result) {
    return ZSTD_isError(result) != 0;
}

const char* ZstdPatchDecoder::errorName(std::size_t result) {
    return ZSTD_getErrorName(result);
}

ZstdPatchEncoder::ZstdPatchEncoder(int level) : context_(ZSTD_createCCtx()) {
    if (context_ == nullptr)
        throw std::runtime_error("Zstandard patching failed: out of memory");
    try {
        // The context itself remembers the level; begin reads it back from there.
        checked(ZSTD_CCtx_setParameter(cctxOf(context_), ZSTD_c_compressionLevel, level));
    } catch (...) {
        ZSTD_freeCCtx(cctxOf(context_));
        throw;
    }
}

ZstdPatchEncoder::~ZstdPatchEncoder() {
    ZSTD_freeCCtx(cctxOf(context_));
}

bool ZstdPatchEncoder::fits(std::uint64_t baseSize, std::uint64_t inputSize) {
    // The limit is on the sum: with a maximum of 31, as in 64-bit builds, base and file may reach
    // 2 GiB together. Beyond it, begin throws as it sets the window.
    return windowLogFor(baseSize, inputSize) <= ZSTD_WINDOWLOG_MAX;
}

void ZstdPatchEncoder::begin(const std::uint8_t* base, std::size_t baseSize,
                             const std::uint8_t* input, std::size_t inputSize) {
    ZSTD_CCtx* cctx = cctxOf(context_);
    // Parameters such as the window cannot be changed in the middle of a frame, so one left
    // unfinished is dropped first.
    checked(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only));
    int level = 0;
    checked(ZSTD_CCtx_getParameter(cctx, ZSTD_c_compressionLevel, &level));
    setPatchParameters([&](ZSTD_cParameter p, int v) { return ZSTD_CCtx_setParameter(cctx, p, v); },
                       level, windowLogFor(baseSize, inputSize));
    checked(ZSTD_CCtx_setPledgedSrcSize(cctx, inputSize));
    // A prefix is used up by its frame, so it is given again for each file.
    checked(ZSTD_CCtx_refPrefix(cctx, base, baseSize));
    input_ = input;
    inputSize_ = inputSize;
    inputPos_ = 0;
}

bool ZstdPatchEncoder::next(std::vector<std::uint8_t>& output) {
    const std::size_t chunk = ZSTD_CStreamOutSize();
    const std::size_t start = output.size();
    output.resize(start + chunk);
    ZSTD_outBuffer out{output.data() + start, chunk, 0};
    // The stable input mode demands the same buffer at each call, so the whole input is offered
    // again and only the position moves.
    ZSTD_inBuffer in{input_, inputSize_, inputPos_};
    // No input follows later, so even the first call asks for the end of the frame. A result above
    // 0 means that bytes are still to come and next must be called again.
    const std::size_t remaining =
        checked(ZSTD_compressStream2(cctxOf(context_), &out, &in, ZSTD_e_end));
    inputPos_ = in.pos;
    output.resize(start + out.pos);
    return remaining == 0;
}

std::size_t ZstdPatchEncoder::memoryUsed() const {
    return ZSTD_sizeof_CCtx(cctxOf(context_));
}

std::size_t ZstdPatchEncoder::estimateMemory(int level, std::uint64_t baseSize,
                                             std::uint64_t inputSize) {
    // A parameter object is enough for the estimate, so no compression context has to be allocated
    // to learn its size.
    ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
    if (params == nullptr)
        throw std::runtime_error("Zstandard patching failed: out of memory");
    try {
        auto set = [&](ZSTD_cParameter p, int v) {
            return ZSTD_CCtxParams_setParameter(params, p, v);
        };
        const int windowLog = windowLogFor(baseSize, inputSize);
        setPatchParameters(set, level, windowLog);
        // The estimate does not fill in the long-distance defaults itself (it divides by
        // them), so they are given as the library picks them when compressing.
        const int ldmHashLog = std::max(ZSTD_HASHLOG_MIN, windowLog - 7);
        // A window log of 27 gives a hash log of 20 and a rate log of 7; at small windows the
        // library's minimum takes over.
        checked(set(ZSTD_c_ldmHashLog, ldmHashLog));
        checked(set(ZSTD_c_ldmHashRateLog, windowLog - ldmHashLog));
        checked(set(ZSTD_c_ldmBucketSizeLog, 3));
        checked(set(ZSTD_c_ldmMinMatch, 64));
        const std::size_t estimate = checked(ZSTD_estimateCCtxSize_usingCCtxParams(params));
        ZSTD_freeCCtxParams(params);
        return estimate;
    } catch (...) {
        ZSTD_freeCCtxParams(params);
        throw;
    }
}

}  // namespace tl::installer
