// Desktop duplication over Direct3D 11 and DXGI. dxgi.dll and d3d11.dll are
// loaded from the system directory on first use.
#include "d3d/duplication.h"

#include <windows.h>
#include <d3d11.h>
#include <d3d11sdklayers.h>
#include <dxgi1_2.h>
#include <dxgi1_5.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "d3d/names.h"
#include "d3d/rotation.h"
#include "d3d/swizzle.h"

namespace talvo::d3d {

using Microsoft::WRL::ComPtr;

namespace {

// This text is also the error's identity: ErrNoImageYet builds the error from it and IsNoImageYet
// looks for it, so no other error may use the same words.
const char kNoImageYetText[] = "no image yet";

// The SDK's FAILED would name our own HRESULT inside this namespace.
bool failed(::HRESULT h) { return h < 0; }

// Unqualified HRESULT is this namespace's own type, `::HRESULT` the signed Windows one. Going
// through uint32_t keeps the bits, so the negative E_FAIL becomes 0x80004005.
HRESULT hr(::HRESULT h) { return HRESULT(static_cast<uint32_t>(h)); }

// "<text>. <HRESULT error form>", the cause kept.
base::Error failedAt(const char* text, ::HRESULT h) {
  return base::Errorf("%s. %w", text, hr(h).AsError());
}

// A function of a system library, loaded once by name from the system
// directory; null when the library or the function is missing.
template <class Fn>
Fn systemProc(const char* dll, const char* name) {
  return base::SystemProc<Fn>(dll, name);
}

decltype(&::CreateDXGIFactory1) createFactory() {
  // The lookup runs on the first call, and its result, null included, stands for the rest of the
  // process.
  static const auto fn = systemProc<decltype(&::CreateDXGIFactory1)>("dxgi.dll", "CreateDXGIFactory1");
  return fn;
}

decltype(&::D3D11CreateDevice) createDevice() {
  static const auto fn = systemProc<decltype(&::D3D11CreateDevice)>("d3d11.dll", "D3D11CreateDevice");
  return fn;
}

}  // namespace

base::Error ErrNoImageYet() { return base::Error(kNoImageYetText); }
bool IsNoImageYet(const base::Error& e) { return e.Is(kNoImageYetText); }

struct D3D11Device::Impl {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

D3D11Device::D3D11Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
D3D11Device::~D3D11Device() {
  // The context before the device.
  if (impl_) impl_->context.Reset();
}

base::Result<std::unique_ptr<D3D11Device>> NewD3D11Device() {
  auto create = createFactory();
  if (!create) return base::Fail("CreateDXGIFactory1: not found in dxgi.dll");
  ComPtr<IDXGIFactory1> factory;
  if (::HRESULT h = create(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.GetAddressOf())); failed(h))
    return base::Fail(base::Errorf("CreateDXGIFactory1: %w", hr(h).AsError()));

  // The first hardware adapter; adapter 0 when there is none.
  ComPtr<IDXGIAdapter1> adapter;
  // EnumAdapters1 fails once `i` passes the last adapter, which ends the loop. An adapter whose
  // description cannot be read is passed over like a software one.
  for (UINT i = 0;; ++i) {
    ComPtr<IDXGIAdapter1> a;
    if (failed(factory->EnumAdapters1(i, a.GetAddressOf()))) break;
    DXGI_ADAPTER_DESC1 desc{};
    if (failed(a->GetDesc1(&desc)) || (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE)) continue;
    adapter = std::move(a);
    break;
  }
  if (!adapter && failed(factory->EnumAdapters1(0, adapter.GetAddressOf())))
    return base::Fail("failed to fallback to default display adapter");

  auto d3dCreate = createDevice();
  if (!d3dCreate) return base::Fail("D3D11CreateDevice: not found in d3d11.dll");
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_12_1, D3D_FEATURE_LEVEL_12_0, D3D_FEATURE_LEVEL_11_1,
                                      D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
  auto impl = std::make_unique<D3D11Device::Impl>();
  // Direct3D requires D3D_DRIVER_TYPE_UNKNOWN when an adapter is given and refuses the call with
  // another type. The 6 is the length of `levels` and has to change with it.
  D3D_FEATURE_LEVEL got{};
  ::HRESULT h = d3dCreate(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 6, 7,
                          impl->device.GetAddressOf(), &got, impl->context.GetAddressOf());
  // Stricter than failed(): a success code other than S_OK is an error here as well.
  if (h != 0) return base::Fail(hr(h).AsError());
  return std::make_unique<D3D11Device>(std::move(impl));
}

// The state of one duplication. `stagedTex` and `surface` are two interfaces of the same
// CPU-readable texture; they are set together on the first image copied and reused until Release.
// `acquiredFrame` is true from a successful AcquireNextFrame until releaseFrame, and while it is
// set `outputDuplication` must not be reset.
struct OutputDuplicator::Impl {
  // Borrowed from the device's owner, which outlives the duplicator.
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* deviceCtx = nullptr;
  ComPtr<IDXGIOutputDuplication> outputDuplication;
  ComPtr<IDXGIOutput5> dxgiOutput;
  ComPtr<ID3D11Texture2D> stagedTex;
  ComPtr<IDXGISurface> surface;
  MappedRect mappedRect;
  base::Point size;
  PointerInfo pointerInfo;
  bool acquiredFrame = false;
  // Set at creation when the older duplication call was used, then replaced by initializeStage
  // with what the texture's real format says. Images mapped straight from system memory do not
  // pass through initializeStage, so the first value stays in force for them.
  bool needsSwizzle = false;

  ::HRESULT initializeStage(ID3D11Texture2D* desktop) {
    // Starting from the desktop texture's own description keeps size and format equal, which
    // CopyResource requires. The fields changed below are those a staging texture needs: no bind
    // flags, CPU read access, one mip level and one sample.
    D3D11_TEXTURE2D_DESC d{};
    desktop->GetDesc(&d);
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    d.MiscFlags = 0;
    // The members are set once both calls have succeeded. After a failure `stagedTex` is still
    // null, so the next Snapshot tries again.
    ComPtr<ID3D11Texture2D> tex;
    if (::HRESULT h = device->CreateTexture2D(&d, nullptr, tex.GetAddressOf()); failed(h)) return h;
    ComPtr<IDXGISurface> surf;
    if (::HRESULT h = tex.As(&surf); failed(h)) return h;
    stagedTex = std::move(tex);
    surface = std::move(surf);
    size = {static_cast<int>(d.Width), static_cast<int>(d.Height)};
    needsSwizzle = d.Format == DXGI_FORMAT_B8G8R8A8_UNORM || d.Format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
    base::Logf("dupcap: formato de superficie DXGI = %v (%d), swizzle BGRA = %v", FormatName(d.Format),
               static_cast<int>(d.Format), needsSwizzle);
    return 0;
  }

  base::Status updatePointer(const DXGI_OUTDUPL_FRAME_INFO& fi) {
    // A zero time means that the pointer has not changed since the last frame, so the stored
    // position and shape stay valid.
    if (fi.LastMouseUpdateTime.QuadPart == 0) return {};
    pointerInfo.visible = fi.PointerPosition.Visible != 0;
    pointerInfo.pos = {fi.PointerPosition.Position.x, fi.PointerPosition.Position.y};
    // A size of 0 means that the pointer moved or changed visibility but kept its shape; the shape
    // converted earlier is still the right one.
    if (fi.PointerShapeBufferSize == 0) return {};
    // The buffer grows and never shrinks, so it can be longer than the current shape. The
    // dimensions in `si` tell how much of it counts.
    if (pointerInfo.shapeInBuffer.size() < fi.PointerShapeBufferSize)
      pointerInfo.shapeInBuffer.resize(fi.PointerShapeBufferSize);
    UINT needed = 0;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO si{};
    if (outputDuplication->GetFramePointerShape(static_cast<UINT>(pointerInfo.shapeInBuffer.size()),
                                                pointerInfo.shapeInBuffer.data(), &needed, &si) != 0)
      return base::Fail("unable to obtain frame pointer shape");
    return ConvertPointerShape(pointerInfo, PointerShapeInfo{si.Type, si.Width, si.Height, si.Pitch,
                                                             {si.HotSpot.x, si.HotSpot.y}});
  }

  // Does nothing when no frame is held, so Snapshot, its guard and Release can all call it without
  // returning a frame twice.
  void releaseFrame() {
    if (!acquiredFrame) return;
    outputDuplication->ReleaseFrame();
    acquiredFrame = false;
  }
};

OutputDuplicator::OutputDuplicator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputDuplicator::~OutputDuplicator() { Release(); }

const PointerInfo& OutputDuplicator::Pointer() const { return impl_->pointerInfo; }

base::Result<std::unique_ptr<OutputDuplicator>> newIDXGIOutputDuplicationFormat(D3D11Device& dev, int output,
                                                                                DXGI_FORMAT format) {
  ID3D11Device* device = dev.impl().device.Get();
  ComPtr<ID3D11Debug> debug;
  if (!failed(device->QueryInterface(__uuidof(ID3D11Debug), reinterpret_cast<void**>(debug.GetAddressOf())))) {
    ComPtr<ID3D11InfoQueue> queue;
    if (::HRESULT h = debug.As(&queue); failed(h)) return base::Fail(failedAt("failed at device.QueryInterface", h));
  }
  // Goes from the device back to the adapter it was created on, because an output is duplicated by
  // a device of its own adapter. `output` therefore counts within that adapter, and an index past
  // the end fails in EnumOutputs.
  ComPtr<IDXGIDevice1> dxgiDevice;
  if (::HRESULT h = device->QueryInterface(__uuidof(IDXGIDevice1), reinterpret_cast<void**>(dxgiDevice.GetAddressOf()));
      failed(h))
    return base::Fail(failedAt("failed at device.QueryInterface", h));
  ComPtr<IDXGIAdapter1> adapter;
  if (::HRESULT h = dxgiDevice->GetParent(__uuidof(IDXGIAdapter1), reinterpret_cast<void**>(adapter.GetAddressOf()));
      failed(h))
    return base::Fail(failedAt("failed at dxgiDevice1.GetAdapter", h));
  ComPtr<IDXGIOutput> out;
  if (::HRESULT h = adapter->EnumOutputs(static_cast<UINT>(output), out.GetAddressOf()); failed(h))
    return base::Fail(failedAt("failed at dxgiAdapter.EnumOutputs", h));
  ComPtr<IDXGIOutput5> out5;
  if (::HRESULT h = out.As(&out5); failed(h)) return base::Fail(failedAt("failed at dxgiOutput.QueryInterface", h));

  auto impl = std::make_unique<OutputDuplicator::Impl>();
  impl->device = device;
  impl->deviceCtx = dev.impl().context.Get();
  const DXGI_FORMAT formats[] = {format};
  ::HRESULT h = out5->DuplicateOutput1(dxgiDevice.Get(), 0, 1, formats, impl->outputDuplication.GetAddressOf());
  if (failed(h)) {
    // The older call, whose images are B8G8R8A8.
    ComPtr<IDXGIOutput1> out1;
    if (::HRESULT h1 = out.As(&out1); failed(h1))
      return base::Fail(failedAt("failed at dxgiOutput.QueryInterface", h1));
    if (::HRESULT h1 = out1->DuplicateOutput(dxgiDevice.Get(), impl->outputDuplication.GetAddressOf()); failed(h1))
      return base::Fail(failedAt("failed at dxgiOutput1.DuplicateOutput", h1));
    impl->needsSwizzle = true;
  }
  impl->dxgiOutput = std::move(out5);
  return std::make_unique<OutputDuplicator>(std::move(impl));
}

base::Result<std::unique_ptr<OutputDuplicator>> NewIDXGIOutputDuplication(D3D11Device& dev, int output) {
  return newIDXGIOutputDuplicationFormat(dev, output, DXGI_FORMAT_R8G8B8A8_UNORM);
}

// Maps the image directly when the desktop lies in system memory, and otherwise copies the
// acquired frame to the staging texture and maps that. The returned `unmap` holds a bare pointer,
// so it must be called before the next Snapshot and before the duplicator is released. On an error
// nothing is left mapped.
base::Result<MappedSnapshot> OutputDuplicator::Snapshot(int timeoutMs) {
  Impl& m = *impl_;
  if (!m.outputDuplication) return base::Fail("failed to get the description. duplicator released");
  DXGI_OUTDUPL_DESC desc{};
  m.outputDuplication->GetDesc(&desc);
  const int rotation = static_cast<int>(desc.Rotation);
  if (desc.DesktopImageInSystemMemory) {
    m.size = {static_cast<int>(desc.ModeDesc.Width), static_cast<int>(desc.ModeDesc.Height)};
    DXGI_MAPPED_RECT r{};
    // A failed mapping is not reported; control falls through to the route that acquires and
    // copies a frame.
    if (!failed(m.outputDuplication->MapDesktopSurface(&r))) {
      m.mappedRect = {r.Pitch, r.pBits};
      IDXGIOutputDuplication* dup = m.outputDuplication.Get();
      return MappedSnapshot{[dup] { dup->UnMapDesktopSurface(); }, m.mappedRect, m.size, rotation};
    }
  }
  // AcquireNextFrame fails while an earlier frame is still held, so that one goes back first.
  m.releaseFrame();
  DXGI_OUTDUPL_FRAME_INFO fi{};
  // A negative `timeoutMs` is raised to 0 in the call below, since -1 cast to UINT would be
  // INFINITE and block until something changes.
  ComPtr<IDXGIResource> resource;
  ::HRESULT h = m.outputDuplication->AcquireNextFrame(static_cast<UINT>(std::max(timeoutMs, 0)), &fi,
                                                       resource.GetAddressOf());
  // The timeout is itself a failing HRESULT, so it has to be told apart before the general check
  // or a still desktop would look like a broken duplication.
  if (static_cast<uint32_t>(h) == kDXGI_ERROR_WAIT_TIMEOUT.Value()) return base::Fail(ErrNoImageYet());
  if (failed(h)) return base::Fail(failedAt("failed to AcquireNextFrame", h));
  m.acquiredFrame = true;
  // The frame goes back as soon as its image is copied on the card.
  struct frameGuard {
    Impl& m;
    ~frameGuard() { m.releaseFrame(); }
  } guard{m};

  // This comes before the frame count is tested because a frame can carry a pointer change and no
  // new image. It also needs the frame still held, as GetFramePointerShape reads from the current
  // one.
  if (UpdatePointerInfo)
    if (auto st = m.updatePointer(fi); !st) return base::Fail(st.error());
  if (fi.AccumulatedFrames == 0) return base::Fail(ErrNoImageYet());
  ComPtr<ID3D11Texture2D> desktop;
  if (::HRESULT h2 = resource.As(&desktop); failed(h2))
    return base::Fail(failedAt("failed to QueryInterface(iid_ID3D11Texture2D, ...)", h2));
  if (!m.stagedTex)
    if (::HRESULT h2 = m.initializeStage(desktop.Get()); failed(h2))
      return base::Fail(failedAt("failed to InitializeStage", h2));
  m.deviceCtx->CopyResource(m.stagedTex.Get(), desktop.Get());
  DXGI_MAPPED_RECT r{};
  // Mapping for reading waits until the card has finished the copy. The mapped memory belongs to
  // the staging texture, so it stays readable after the guard has given the frame back on return.
  if (::HRESULT h2 = m.surface->Map(&r, DXGI_MAP_READ); failed(h2))
    return base::Fail(failedAt("failed to surface_.Map(...)", h2));
  m.mappedRect = {r.Pitch, r.pBits};
  IDXGISurface* surf = m.surface.Get();
  return MappedSnapshot{[surf] { surf->Unmap(); }, m.mappedRect, m.size, rotation};
}

base::Status OutputDuplicator::GetImage(base::RGBAImage& img, int timeoutMs) {
  auto snap = Snapshot(timeoutMs);
  if (!snap) return base::Fail(snap.error());
  // Rows at the texture's own pitch and width, turned to the desktop's
  // orientation; the pointer's position is the desktop's as well.
  CopyToDesktop(MappedImage{snap->rect.bits, snap->rect.pitch, snap->size}, snap->rotation, img);
  uint8_t* dst = img.Pix();
  const size_t total = img.Size();
  // The swap works on the copy in `img`, as the mapped bits are read-only here. It has to come
  // before the pointer is drawn, or the pointer's red and blue would be swapped too.
  if (impl_->needsSwizzle)
    if (auto st = BGRA(std::span<uint8_t>(dst, total)); !st) {
      // An early return needs its own unmap; a surface left mapped would make later snapshots
      // fail.
      snap->unmap();
      return st;
    }
  if (DrawPointer) DrawCursor(img);
  snap->unmap();
  return {};
}

base::Result<base::Rect> OutputDuplicator::GetBounds() {
  if (!impl_->dxgiOutput) return base::Fail("failed at dxgiOutput.GetDesc. duplicator released");
  DXGI_OUTPUT_DESC d{};
  if (::HRESULT h = impl_->dxgiOutput->GetDesc(&d); failed(h))
    return base::Fail(failedAt("failed at dxgiOutput.GetDesc", h));
  const RECT& r = d.DesktopCoordinates;
  // Takes the smaller and larger value on each axis, so the first corner is the top left whichever
  // way the rectangle was given.
  return base::Rect{{std::min<int>(r.left, r.right), std::min<int>(r.top, r.bottom)},
                    {std::max<int>(r.left, r.right), std::max<int>(r.top, r.bottom)}};
}

base::Status OutputDuplicator::DrawCursor(base::RGBAImage& img) {
  // The qualifier is needed because the member flag `DrawPointer` hides the function of that name
  // inside the class.
  d3d::DrawPointer(impl_->pointerInfo, img);
  return {};
}

void OutputDuplicator::ReleaseFrame() {
  if (impl_->outputDuplication) impl_->releaseFrame();
}

// The held frame goes back first, while the duplication it belongs to still exists. Afterwards
// Snapshot and GetBounds find their pointers null and return errors, while Pointer still gives the
// last known state. The borrowed device and context are left to their owner.
void OutputDuplicator::Release() {
  if (!impl_) return;
  ReleaseFrame();
  impl_->stagedTex.Reset();
  impl_->surface.Reset();
  impl_->outputDuplication.Reset();
  impl_->dxgiOutput.Reset();
}

}  // namespace talvo::d3d
