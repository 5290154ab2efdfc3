/*
 * Decodes a picture in memory through a chain of imaging objects: a stream over the bytes, a
 * decoder chosen by their content, the first frame and a converter, from which the pixels are
 * copied out. A step that fails ends the chain with an error for that stage.
 */
#include "wic_image.hpp"

#include "com_support.hpp"

#include <wincodec.h>

namespace mirtelo::shell::win32 {

namespace {

// The core keeps no image larger than this.
constexpr std::uint64_t MAX_IMAGE_PIXEL_BYTES = 64 * 1024 * 1024;

}

Result<Image> decode_with_wic(std::span<std::uint8_t const> bytes)
{
    ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
            reinterpret_cast<void**>(factory.put()))))
        return make_error("the system's image decoder is not available");
    ComPtr<IWICStream> stream;
    // The stream reads the caller's memory without copying it, so the bytes must stay in place
    // until the pixels are copied.
    if (FAILED(factory->CreateStream(stream.put()))
        || FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()))))
        return make_error("the image cannot be read");
    ComPtr<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put())))
        return make_error("the image is in no format the system can decode");
    ComPtr<IWICBitmapFrameDecode> frame;
    UINT width = 0;
    UINT height = 0;
    if (FAILED(decoder->GetFrame(0, frame.put())) || FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0)
        return make_error("the image has no picture");
    // Widened before multiplying: 65536 by 65536 pixels need 17179869184 bytes, which would wrap
    // to 0 in 32 bits.
    std::uint64_t const size = std::uint64_t { width } * height * 4;
    // 4096 by 4096 pixels come to exactly the limit and pass. The bound also lets the size and the
    // row length fit the 32-bit arguments of CopyPixels.
    if (size > MAX_IMAGE_PIXEL_BYTES)
        return make_error("the image is larger than 64 MiB of pixels");
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.put()))
        || FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
            WICBitmapPaletteTypeCustom)))
        return make_error("the image cannot be turned into RGBA pixels");
    Image image { width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(size)) };
    if (FAILED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(size), image.rgba.data())))
        return make_error("the image cannot be decoded");
    return image;
}

}
