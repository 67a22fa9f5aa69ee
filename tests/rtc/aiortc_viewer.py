# An independent WebRTC receiver for the interop test: aiortc views the video
# of one of our hosts. Lines of JSON on standard input and output:
#   out {"offer": sdp}          the offer, with every candidate in it
#   in  {"answer": sdp}         the host's answer, with its candidates
#   in  {"done": path}          the host stopped; path holds what it sent
#   out {"pictures": n, "intact": m, "altered": [...], "missing": [...],
#        "nacks": k, "plis": p}
# A picture is intact when it equals one of the pictures that the sent bytes
# decode to here: a receiver that hid a loss decodes something else.
# "altered" places the pictures that are not intact in the sequence sent,
# "missing" lists the sent pictures never shown (aiortc gives out a frame
# only once the next one begins, so the last is always among them), "nacks"
# counts the sequence numbers asked for again.
import asyncio
import hashlib
import json
import sys

import aioice.ice
import av
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver

# aioice leaves 127.0.0.1 out; the test's network is the loopback alone.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


# What the receiver asked of the host: NACKed sequence numbers (counted once
# per request) and picture-loss indications.
nacks, plis = [0], [0]
_nack, _pli = RTCRtpReceiver._send_rtcp_nack, RTCRtpReceiver._send_rtcp_pli


async def _counted_nack(self, media_ssrc, lost):
    nacks[0] += len(lost)
    await _nack(self, media_ssrc, lost)


async def _counted_pli(self, media_ssrc):
    plis[0] += 1
    await _pli(self, media_ssrc)


RTCRtpReceiver._send_rtcp_nack, RTCRtpReceiver._send_rtcp_pli = _counted_nack, _counted_pli


def digest(frame):
    return hashlib.sha1(frame.to_ndarray(format="yuv420p").tobytes()).hexdigest()


async def main():
    pc = RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    hashes = []

    @pc.on("track")
    def on_track(track):
        async def run():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                hashes.append((frame.pts, digest(frame)))

        asyncio.ensure_future(run())

    await pc.setLocalDescription(await pc.createOffer())
    print(json.dumps({"offer": pc.localDescription.sdp}), flush=True)

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    answer = json.loads(await reader.readline())
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["answer"], type="answer"))
    done = json.loads(await reader.readline())
    pictures = list(hashes)
    await pc.close()

    sent = []
    with av.open(done["done"], format="h264") as container:
        for frame in container.decode(video=0):
            sent.append(digest(frame))
    index = {h: i for i, h in enumerate(sent)}
    intact = sum(1 for _, h in pictures if h in index)
    shown = {index[h] for _, h in pictures if h in index}
    # Where the pictures that are not the sent ones fall: a frame's place in
    # the sequence is its RTP time over the frame duration (33 ms).
    step = 33 * 90
    origin = pictures[0][0] if pictures else 0
    altered = [round((pts - origin) / step) for pts, h in pictures if h not in index and pts is not None]
    missing = [i for i in range(len(sent)) if i not in shown]
    print(json.dumps({"pictures": len(pictures), "intact": intact, "altered": altered, "missing": missing,
                      "nacks": nacks[0], "plis": plis[0]}), flush=True)


asyncio.run(main())
