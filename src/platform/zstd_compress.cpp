/*
 * Compresses files into Zstandard frames with one reused context. The constructor sets the
 * parameters once; begin then opens a frame of a known size, and compress takes its data until a
 * call with `last` set ends it. The parameters outlive the reset in begin, so they hold for each
 * later frame too.
 */
#include "platform/zstd_compress.h"

#include <stdexcept>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams, for the level's own window
#include <zstd.h>

namespace tl::installer {
namespace {

std::size_t checked(std::size_t result) {
    if (ZSTD_isError(result)) {
        throw std::runtime_error(std::string("Zstandard compression failed: ") +
                                 ZSTD_getErrorName(result));
    }
    return result;
}

}  // namespace

struct ZstdCompressor::Context {
    ZSTD_CCtx* cctx = nullptr;
    ~Context() { ZSTD_freeCCtx(cctx); }
};

ZstdCompressor::ZstdCompressor(const ZstdSettings& settings)
    : context_(std::make_unique<Context>()) {
    // Context owns it at once, so a throw further down still frees it.
    ZSTD_CCtx* cctx = context_->cctx = ZSTD_createCCtx();
    if (cctx == nullptr)
        throw std::runtime_error("Zstandard compression failed: out of memory");
    checked(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, settings.level));
    checked(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1));
    // A smaller input gets a smaller window still, from the size each frame pledges.
    if (static_cast<int>(ZSTD_getCParams(settings.level, 0, 0).windowLog) > settings.windowLogMost)
        checked(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, settings.windowLogMost));
    // Job size and overlap matter only with workers, so they stay unset here.
    if (settings.workers == 0)
        return;
    checked(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(settings.workers)));
    if (settings.jobSize != 0) {
        checked(ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(settings.jobSize)));
    }
    if (settings.overlapLog != 0)
        checked(ZSTD_CCtx_setParameter(cctx, ZSTD_c_overlapLog, settings.overlapLog));
}

ZstdCompressor::~ZstdCompressor() = default;

void ZstdCompressor::begin(std::uint64_t size) {
    // Drops a frame left unfinished but keeps the parameters. The pledge has to come after it,
    // because the reset clears it.
    checked(ZSTD_CCtx_reset(context_->cctx, ZSTD_reset_session_only));
    checked(ZSTD_CCtx_setPledgedSrcSize(context_->cctx, size));
}

void ZstdCompressor::compress(const std::uint8_t* data, std::size_t size, bool last,
                              std::vector<std::uint8_t>& output) {
    ZSTD_inBuffer input{data, size, 0};
    const std::size_t chunk = ZSTD_CStreamOutSize();
    // At the end the input can be used up while compressed bytes still wait in the context, so the
    // loop then goes by the library's remaining count. An empty last call therefore still
    // completes the frame.
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
        const std::size_t start = output.size();
        // Growing can move the vector, so the output pointer is taken afresh in each round; the
        // unused part of the chunk is cut off after the call.
        output.resize(start + chunk);
        ZSTD_outBuffer out{output.data() + start, chunk, 0};
        const std::size_t remaining =
            checked(ZSTD_compressStream2(context_->cctx, &out, &input, mode));
        output.resize(start + out.pos);
        // Done when the input is taken and, at the end, the frame is complete.
        if (last ? remaining == 0 : input.pos == input.size)
            return;
    }
}

}  // namespace tl::installer
