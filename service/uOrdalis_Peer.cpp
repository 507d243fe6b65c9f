// The peer link: packets on UDP port 1986 between the instances of one group.
//
// Every datagram is the compact JSON of TUDPPacket:
//   command_type   0 notify   body = {"ofd_id":N,"status":S}  S: 1 taken, 0 released,
//                                     255 (ofd_id 0) "I started, tell me what you hold"
//                  1 master request   body empty: an instance without settings asks for them
//                  2 master response  body = PeerEncrypt({"Settings":{...}}), sent to the asker
//   guid_sender    InstanceGUID of the sender; an instance ignores its own packets
//   guid_receiver  the group identifier kPeerGroupId
//
// A holder repeats status 1 for each register it holds every kPeerAnnounceIntervalMs (the
// peer keeper below); peers drop an entry they have not heard of for kPeerEntryExpiryMs.
#include "uMainThread.h"
#include "uOrdalis.h"
#include "uPeerCipher.h"
#include "uUdpEndpoint.h"

namespace ordalis {

void TOrdalisProcessor::SendPacket(TUDPCommandType type, const std::string& body,
                                   const char* log_name, const std::string* peer_ip,
                                   std::uint16_t peer_port) {
  try {
    if (!FUDP) throw ESocketError("no UDP endpoint");
    TUDPPacket packet;
    packet.command_type = type;
    packet.guid_sender = InstanceGUID();
    packet.guid_receiver = kPeerGroupId;
    packet.body = body;
    const std::string text = ToJson(packet);
    if (peer_ip)
      FUDP->SendTo(text, *peer_ip, peer_port);
    else
      FUDP->Broadcast(text);
  } catch (const std::exception& e) {
    Log(std::string("TOrdalisProcessor.") + log_name + " exception: [%s] %s",
        {ErrorClassName(e), std::string(e.what())}, ltError);
  }
}

void TOrdalisProcessor::DoNotifyAboutKKMStatus(std::uint32_t ofd_id, std::uint8_t status) {
  TKKMStatusRecord record{ofd_id, status};
  SendPacket(ctNotifyPacket, ToJson(record), "DoNotifyAboutKKMStatus");
}

void TOrdalisProcessor::DoRequestDataFromMasterHost() {
  SendPacket(ctMasterRequest, "", "DoRequestDataFromMasterHost");
}

void TOrdalisProcessor::DoSendMasterHostResponse(const std::string& peer_ip,
                                                 std::uint16_t peer_port) {
  std::string body;
  try {
    TMasterHostResponse answer;
    RunOnMainThread([&] { answer.Settings = FSettings; });
    body = PeerEncrypt(ToJson(answer), FPeerPassword);
  } catch (const std::exception& e) {
    Log("TOrdalisProcessor.DoSendMasterHostResponse exception: [%s] %s",
        {ErrorClassName(e), std::string(e.what())}, ltError);
    return;
  }
  SendPacket(ctMasterResponse, body, "DoSendMasterHostResponse", &peer_ip, peer_port);
}

void TOrdalisProcessor::UDPRead(const std::string& data, const std::string& peer_ip,
                                std::uint16_t peer_port) {
  try {
    const TUDPPacket packet = ParseJson<TUDPPacket>(data);
    if (packet.guid_sender == InstanceGUID()) return;
    switch (packet.command_type) {
      case ctNotifyPacket: {
        if (packet.guid_receiver != kPeerGroupId) return;
        const TKKMStatusRecord status = ParseJson<TKKMStatusRecord>(packet.body);
        if (status.status == 0) {
          FKKMList_Delete(status.ofd_id, packet.guid_sender);  // only what the sender held
        } else if (status.status == 1) {
          FKKMList_Add(status.ofd_id, packet.guid_sender, peer_ip);
        } else if (status.status == 255 && status.ofd_id == 0) {
          for (std::uint32_t held : CheckBusyList()) DoNotifyAboutKKMStatus(held, 1);
        }
        break;
      }
      case ctMasterRequest:
        // An instance that waits for settings has none of its own to give.
        if (FAwaitingSettings) {
          Log("TOrdalisProcessor.UDPRead: settings request from %s not answered (waiting for "
              "settings)",
              {peer_ip}, ltInfo);
          return;
        }
        DoSendMasterHostResponse(peer_ip, peer_port);
        break;
      case ctMasterResponse: {
        // Settings are taken while this instance waits for them and never later: a running
        // instance keeps its own whatever arrives.
        if (!FAwaitingSettings || isMasterDataReceived) {
          Log("TOrdalisProcessor.UDPRead: settings answer from %s ignored (not waiting for one)",
              {peer_ip}, ltInfo);
          return;
        }
        // Counts as received only once it could be read, so that an answer that cannot be
        // decrypted leaves a waiting instance on its way to the defaults.
        const std::string plain = PeerDecrypt(packet.body, FPeerPassword);
        const TMasterHostResponse answer = ParseJson<TMasterHostResponse>(plain);
        FSettings = answer.Settings;
        FSettings.peer_password = FPeerPassword;
        SettingsSaveToFile(FSettings, FSettingsFileName);
        isMasterDataReceived = true;
        break;
      }
      default:
        Log("TOrdalisProcessor.UDPRead exception: [%s] %s",
            {std::string("EPeerPacketError"),
             "unknown command_type " + std::to_string(packet.command_type) + " from " + peer_ip},
            ltError);
    }
  } catch (const std::exception& e) {
    Log("TOrdalisProcessor.UDPRead exception: [%s] %s", {ErrorClassName(e), std::string(e.what())},
        ltError);
  }
}

void TOrdalisProcessor::StartPeerKeeper() {
  if (FPeerKeeper.joinable()) return;
  {
    std::lock_guard lock(FPeerKeeperMutex);
    FPeerKeeperStop = false;
  }
  FPeerKeeperDone = false;
  FPeerKeeper = std::thread([this] {
    std::unique_lock lock(FPeerKeeperMutex);
    while (!FPeerKeeperWake.wait_for(lock, std::chrono::milliseconds(kPeerAnnounceIntervalMs),
                                     [&] { return FPeerKeeperStop; })) {
      lock.unlock();
      try {
        for (std::uint32_t held : CheckBusyList()) DoNotifyAboutKKMStatus(held, 1);
        DropSilentPeers();
      } catch (...) {
        // The next round tries again.
      }
      lock.lock();
    }
    FPeerKeeperDone = true;
  });
}

void TOrdalisProcessor::StopPeerKeeper() {
  if (!FPeerKeeper.joinable()) return;
  {
    std::lock_guard lock(FPeerKeeperMutex);
    FPeerKeeperStop = true;
  }
  FPeerKeeperWake.notify_all();
  // The keeper may be waiting for the main thread, which may be this one.
  while (!FPeerKeeperDone) {
    if (IsMainThread())
      ServeMainThread(std::chrono::milliseconds(5));
    else
      std::this_thread::yield();
  }
  FPeerKeeper.join();
}

}  // namespace ordalis
