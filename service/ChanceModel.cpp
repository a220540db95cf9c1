#include "service/ChanceModel.h"

#include <algorithm>
#include <cmath>

namespace kestrel::chance {
namespace {

constexpr size_t kMostSteps = 200'000;  // trials times count for the exact tail

double logAdd(double a, double b) {
    if (a == -INFINITY) return b;
    if (b == -INFINITY) return a;
    const double high = std::max(a, b);
    return high + std::log1p(std::exp(std::min(a, b) - high));
}

}  // namespace

double logPoissonTail(double mean, int k) {
    if (k <= 0) return 0.0;
    if (mean <= 0.0) return -INFINITY;
    const double logMean = std::log(mean);
    double logFactorial = 0;
    for (int i = 2; i <= k; ++i) logFactorial += std::log(static_cast<double>(i));
    double total = -INFINITY;
    for (int j = k;; ++j) {
        const double term = -mean + j * logMean - logFactorial;
        total = logAdd(total, term);
        if (j > mean && term < total - 40.0) break;
        logFactorial += std::log(static_cast<double>(j + 1));
    }
    return std::min(0.0, total);
}

double logTailOfTrials(const std::vector<double>& chances, int k) {
    if (k <= 0) return 0.0;
    if (static_cast<size_t>(k) > chances.size()) return -INFINITY;
    // Far in the tail the exact value no longer matters: the chance of a count this far above
    // the mean (at least 12 deviations and 40) is far below any threshold, and a smaller k
    // only ever gives a larger chance. This bounds the work of long, clean queries.
    double mean = 0;
    for (double p : chances) mean += std::clamp(p, 0.0, 1.0);
    const double far = std::ceil(mean + 12.0 * std::sqrt(mean) + 40.0);
    if (k > far) k = static_cast<int>(far);
    // Many trials of a high count (a query made of codes that are everywhere): a Poisson
    // count of the same mean spreads wider, so its tail is the larger and the cost is k.
    if (chances.size() * static_cast<size_t>(k) > kMostSteps) return logPoissonTail(mean, k);
    // dist[j]: ln P(j successes so far), with dist[k] holding "k or more".
    std::vector<double> dist(static_cast<size_t>(k) + 1, -INFINITY);
    dist[0] = 0.0;
    for (double p : chances) {
        p = std::clamp(p, 0.0, 1.0);
        const double stay = std::log1p(-p), move = std::log(p);
        dist[static_cast<size_t>(k)] = logAdd(dist[static_cast<size_t>(k)], dist[static_cast<size_t>(k) - 1] + move);
        for (size_t j = static_cast<size_t>(k) - 1; j > 0; --j) dist[j] = logAdd(dist[j] + stay, dist[j - 1] + move);
        dist[0] += stay;
    }
    return dist[static_cast<size_t>(k)];
}

double logBinomialTail(int n, double p, int k) {
    if (k <= 0) return 0.0;
    if (k > n) return -INFINITY;
    p = std::clamp(p, 0.0, 1.0);
    if (p <= 0.0) return -INFINITY;
    if (p >= 1.0) return 0.0;
    double total = -INFINITY;
    const double lp = std::log(p), lq = std::log1p(-p);
    // ln C(n, k) as a plain sum (lgamma would write a global from every thread), then
    // stepped from one j to the next.
    double logChoose = 0;
    for (int i = 1; i <= k; ++i) logChoose += std::log(static_cast<double>(n - k + i) / i);
    for (int j = k; j <= n; ++j) {
        const double term = logChoose + j * lp + (n - j) * lq;
        total = logAdd(total, term);
        if (term < total - 40.0 && j > n * p) break;  // the rest cannot matter
        logChoose += std::log(static_cast<double>(n - j) / (j + 1));
    }
    return std::min(0.0, total);
}

double logProductOfTwo(double logProduct) {
    if (logProduct >= 0.0) return 0.0;
    return std::min(0.0, logProduct + std::log1p(-logProduct));
}

}  // namespace kestrel::chance
