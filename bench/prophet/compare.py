#!/usr/bin/env python3
"""Prints fidelity and speed of our Prophet library against the reference
package from the JSON files that run-comparison.sh writes.

    compare.py <output dir>
"""
import json
import os
import sys

SERIES = ["synthetic_30d", "air_passengers", "retail_sales", "yosemite_temps", "peyton_manning"]


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def bound_gap(ours, ref, width):
    """Largest gap of either bound over the forecast, in % of the reference's width."""
    return max(max(abs(ours["yhat_lower"][i] - ref["yhat_lower"][i]),
                   abs(ours["yhat_upper"][i] - ref["yhat_upper"][i])) / width[i] * 100
               for i in range(len(width)))


def step_gap(ours, ref, width_of=None):
    """Gap of the first step's band (either bound or the width), in % of the reference's width."""
    width_of = width_of or ref
    ref_w = width_of["one_step"][2] - width_of["one_step"][1]
    our_w = ours["one_step"][2] - ours["one_step"][1]
    target_w = ref["one_step"][2] - ref["one_step"][1]
    return max(abs(our_w - target_w), abs(ours["one_step"][1] - ref["one_step"][1]),
               abs(ours["one_step"][2] - ref["one_step"][2])) / ref_w * 100


def main():
    out = sys.argv[1]
    print("fidelity (worst case per series; goals: yhat <= 1% of range, bounds <= 10% of the reference's"
          " width, first-step band <= 5%, CV RMSE <= 3%)")
    print("bound and step1 against the reference's run / against the mean of its run and 5 seeded redraws /"
          " the reference's own redraws against its run")
    print(f"{'series':16} {'yhat %range':>11} {'bound %w':>20} {'step1 %w':>20} {'rmse ours':>12} {'rmse ref':>12}"
          f" {'rmse %':>7} {'lambda ours/ref':>17}  seasonalities")
    speed = []
    for name in SERIES:
        ours = load(os.path.join(out, f"{name}.ours.json"))
        ref = load(os.path.join(out, f"{name}.reference.json"))
        if ours is None:
            print(f"{name:16} no result of ours")
            continue
        if ref is None:
            print(f"{name:16} no reference result; ours: fit {ours['fit_s']:.3f}s cv {ours['cv_s']:.3f}s"
                  f" rmse {ours['rmse']:.6g}")
            continue
        rng = ours["y_range"]
        yhat = max(abs(a - b) for a, b in zip(ours["yhat"], ref["yhat"])) / rng * 100
        runs = [ref] + ref.get("redraws", [])
        mean = {key: [sum(r[key][i] for r in runs) / len(runs) for i in range(len(ref[key]))]
                for key in ("yhat_lower", "yhat_upper", "one_step")}
        width = [u - l for l, u in zip(ref["yhat_lower"], ref["yhat_upper"])]
        bound = bound_gap(ours, ref, width)
        bound_mean = bound_gap(ours, mean, width)
        bound_self = max((bound_gap(r, ref, width) for r in runs[1:]), default=float("nan"))
        step1 = step_gap(ours, ref)
        step1_mean = step_gap(ours, mean, ref)
        step1_self = max((step_gap(r, ref) for r in runs[1:]), default=float("nan"))
        rmse = abs(ours["rmse"] - ref["rmse"]) / ref["rmse"] * 100
        # R's JSON writer turns a one-element list into a plain string.
        ref_seasonalities = ref["seasonalities"]
        if isinstance(ref_seasonalities, str):
            ref_seasonalities = [ref_seasonalities]
        same = "same" if sorted(ours["seasonalities"]) == sorted(ref_seasonalities) else (
            f"DIFFER ours {ours['seasonalities']} ref {ref_seasonalities}")
        lam = f"{ours.get('lambda', float('nan')):.4g}/{ref.get('lambda', float('nan')):.4g}"
        print(f"{name:16} {yhat:11.3f} {bound:6.2f} /{bound_mean:5.2f} /{bound_self:5.2f}"
              f" {step1:6.2f} /{step1_mean:5.2f} /{step1_self:5.2f} {ours['rmse']:12.6g} {ref['rmse']:12.6g}"
              f" {rmse:7.2f} {lam:>17}  {same} ({','.join(ours['seasonalities'])}); cutoffs {ours['cutoffs']}/{ref['cutoffs']}")
        speed.append((name, ours, ref))

    print()
    print("speed (seconds; ratio = reference / ours; goal: fit + cross-validation >= 20x)")
    print(f"{'series':16} {'fit ours':>9} {'fit ref':>9} {'cv ours':>9} {'cv ref':>9} {'fit+cv x':>9}"
          f" {'pred30 ours':>11} {'pred30 ref':>10} {'pred1 ours':>10} {'pred1 ref':>9} {'peak MB ours':>12}"
          f" {'peak MB ref':>11}")
    for name, ours, ref in speed:
        ratio = (ref["fit_s"] + ref["cv_s"]) / (ours["fit_s"] + ours["cv_s"])
        peak = max(ours["peak_rss_kb"], ours.get("peak_rss_children_kb", 0)) / 1024
        print(f"{name:16} {ours['fit_s']:9.4f} {ref['fit_s']:9.3f} {ours['cv_s']:9.3f} {ref['cv_s']:9.2f}"
              f" {ratio:9.1f} {ours['predict_s']:11.5f} {ref['predict_s']:10.3f} {ours['predict_one_s']:10.6f}"
              f" {ref['predict_one_s']:9.3f} {peak:12.1f} {ref['peak_rss_kb'] / 1024:11.1f}")
    long = load(os.path.join(out, "synthetic_900d.ours.json"))
    if long:
        peak = max(long["peak_rss_kb"], long.get("peak_rss_children_kb", 0)) / 1024
        print()
        print(f"synthetic_900d (ours alone): fit {long['fit_s']:.3f}s, cross-validation {long['cv_s']:.2f}s over"
              f" {long['cutoffs']} cut-offs ({long['cv_rows']} rows), predict 30 {long['predict_s']:.5f}s,"
              f" predict 1 {long['predict_one_s']:.6f}s, peak {peak:.1f} MB, seasonalities"
              f" {','.join(long['seasonalities'])}, rmse {long['rmse']:.6g}")


if __name__ == "__main__":
    main()
