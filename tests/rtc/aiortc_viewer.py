# An independent WebRTC receiver for the interop test: aiortc views the video
# of one of our hosts. Lines of JSON on standard input and output:
#   out {"offer": sdp}          the offer, with every candidate in it
#   in  {"answer": sdp}         the host's answer, with its candidates
#   in  {"done": path}          the host stopped; path holds what it sent
#   out {"pictures": n, "intact": m}
# A picture is intact when it equals one of the pictures that the sent bytes
# decode to here: a receiver that hid a loss decodes something else.
import asyncio
import hashlib
import json
import sys

import aioice.ice
import av
from aiortc import RTCPeerConnection, RTCSessionDescription

# aioice leaves 127.0.0.1 out; the test's network is the loopback alone.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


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
                hashes.append(digest(frame))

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

    sent = set()
    with av.open(done["done"], format="h264") as container:
        for frame in container.decode(video=0):
            sent.add(digest(frame))
    intact = sum(1 for h in pictures if h in sent)
    print(json.dumps({"pictures": len(pictures), "intact": intact}), flush=True)


asyncio.run(main())
