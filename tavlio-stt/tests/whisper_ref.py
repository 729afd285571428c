#!/usr/bin/env python3
"""Independent NumPy forward pass of the Whisper network and of the log-mel
front end, for checking the worker's own code on the same inputs.

  whisper_ref.py encode MODEL_DIR FEATURES.f32 OUT.f32
  whisper_ref.py logits MODEL_DIR ENCODED.f32 TOKENS(comma list) OUT.f32
  whisper_ref.py mel N_MELS SAMPLES.f32 OUT.f32
"""
import json
import math
import struct
import sys

import numpy as np


def load(folder):
    with open(f"{folder}/config.json") as f:
        config = json.load(f)
    raw = open(f"{folder}/model.safetensors", "rb").read()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8 : 8 + n])
    data = raw[8 + n :]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        tensors[name] = np.frombuffer(data[begin:end], dtype=np.float32).reshape(entry["shape"]).astype(np.float64)
    return config, tensors


def layer_norm(x, w, b):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w + b


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1 + erf(x / math.sqrt(2)))


def attention(t, prefix, x, source, heads, causal):
    q = x @ t[prefix + ".q_proj.weight"].T + t[prefix + ".q_proj.bias"]
    k = source @ t[prefix + ".k_proj.weight"].T
    v = source @ t[prefix + ".v_proj.weight"].T + t[prefix + ".v_proj.bias"]
    d = x.shape[1]
    hd = d // heads
    out = np.zeros_like(q)
    for h in range(heads):
        s = slice(h * hd, (h + 1) * hd)
        scores = q[:, s] @ k[:, s].T / math.sqrt(hd)
        if causal:
            scores = scores + np.triu(np.full(scores.shape, -np.inf), 1)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        scores /= scores.sum(-1, keepdims=True)
        out[:, s] = scores @ v[:, s]
    return out @ t[prefix + ".out_proj.weight"].T + t[prefix + ".out_proj.bias"]


def conv1d(x, w, b, stride):
    # x: [channels, time], w: [out, in, 3], padding 1
    padded = np.pad(x, ((0, 0), (1, 1)))
    steps = (x.shape[1] + 2 - 3) // stride + 1
    out = np.zeros((w.shape[0], steps))
    for k in range(3):
        out += w[:, :, k] @ padded[:, k : k + stride * steps : stride]
    return out + b[:, None]


def ffn(t, p, x):
    h = gelu(x @ t[p + ".fc1.weight"].T + t[p + ".fc1.bias"])
    return h @ t[p + ".fc2.weight"].T + t[p + ".fc2.bias"]


def encode(config, t, features):
    x = gelu(conv1d(features, t["model.encoder.conv1.weight"], t["model.encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, t["model.encoder.conv2.weight"], t["model.encoder.conv2.bias"], 2)).T
    x = x + t["model.encoder.embed_positions.weight"][: x.shape[0]]
    heads = config["encoder_attention_heads"]
    for i in range(config["encoder_layers"]):
        p = f"model.encoder.layers.{i}"
        h = layer_norm(x, t[p + ".self_attn_layer_norm.weight"], t[p + ".self_attn_layer_norm.bias"])
        x = x + attention(t, p + ".self_attn", h, h, heads, False)
        h = layer_norm(x, t[p + ".final_layer_norm.weight"], t[p + ".final_layer_norm.bias"])
        x = x + ffn(t, p, h)
    return layer_norm(x, t["model.encoder.layer_norm.weight"], t["model.encoder.layer_norm.bias"])


def logits(config, t, audio, tokens):
    emb = t["model.decoder.embed_tokens.weight"]
    x = emb[tokens] + t["model.decoder.embed_positions.weight"][: len(tokens)]
    heads = config["decoder_attention_heads"]
    for i in range(config["decoder_layers"]):
        p = f"model.decoder.layers.{i}"
        h = layer_norm(x, t[p + ".self_attn_layer_norm.weight"], t[p + ".self_attn_layer_norm.bias"])
        x = x + attention(t, p + ".self_attn", h, h, heads, True)
        h = layer_norm(x, t[p + ".encoder_attn_layer_norm.weight"], t[p + ".encoder_attn_layer_norm.bias"])
        x = x + attention(t, p + ".encoder_attn", h, audio, heads, False)
        h = layer_norm(x, t[p + ".final_layer_norm.weight"], t[p + ".final_layer_norm.bias"])
        x = x + ffn(t, p, h)
    last = layer_norm(x[-1], t["model.decoder.layer_norm.weight"], t["model.decoder.layer_norm.bias"])
    return emb @ last


def slaney_filters(n_mels):
    # Slaney scale from its definition: linear below 1 kHz, logarithmic above.
    def hz_to_mel(f):
        return f / (200.0 / 3) if f < 1000 else 15.0 + math.log(f / 1000) / (math.log(6.4) / 27)

    def mel_to_hz(m):
        return m * (200.0 / 3) if m < 15.0 else 1000 * math.exp((m - 15.0) * math.log(6.4) / 27)

    freqs = np.arange(201) * 16000 / 400
    points = np.array([mel_to_hz(m) for m in np.linspace(0, hz_to_mel(8000), n_mels + 2)])
    w = np.zeros((n_mels, 201))
    for m in range(n_mels):
        lower = (freqs - points[m]) / (points[m + 1] - points[m])
        upper = (points[m + 2] - freqs) / (points[m + 2] - points[m + 1])
        w[m] = np.maximum(0, np.minimum(lower, upper)) * 2 / (points[m + 2] - points[m])
    return w


def log_mel(n_mels, samples):
    frames = len(samples) // 160
    if frames % 1500:
        frames += 1500 - frames % 1500
    frames += 1500
    padded = np.zeros(frames * 160 + 400)
    padded[: len(samples)] = samples
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    index = np.arange(frames)[:, None] * 160 + np.arange(400)[None, :]
    spectrum = np.fft.rfft(padded[index] * window, axis=1)
    power = np.abs(spectrum) ** 2
    power[:, 1:200] *= 2  # the mirrored half of a real frame's spectrum
    mel = np.log10(np.maximum(power @ slaney_filters(n_mels).T, 1e-10))
    mel = np.maximum(mel, mel.max() - 8) * 0.25 + 1
    return mel[:3000].T


def main():
    mode = sys.argv[1]
    if mode == "mel":
        n_mels = int(sys.argv[2])
        samples = np.fromfile(sys.argv[3], dtype=np.float32).astype(np.float64)
        log_mel(n_mels, samples).astype(np.float32).tofile(sys.argv[4])
        return
    config, t = load(sys.argv[2])
    if mode == "encode":
        features = np.fromfile(sys.argv[3], dtype=np.float32).astype(np.float64).reshape(config["num_mel_bins"], 3000)
        encode(config, t, features).astype(np.float32).tofile(sys.argv[4])
    elif mode == "logits":
        audio = np.fromfile(sys.argv[3], dtype=np.float32).astype(np.float64).reshape(1500, config["d_model"])
        tokens = [int(x) for x in sys.argv[4].split(",")]
        logits(config, t, audio, tokens).astype(np.float32).tofile(sys.argv[5])


if __name__ == "__main__":
    main()
