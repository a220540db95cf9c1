#pragma once
// How likely evidence is by chance alone: the tails of the counts the verifier measures,
// in natural logarithms so that very small chances stay exact enough to compare.
#include <vector>

namespace kestrel::chance {

// ln P(X >= k) for X the number of successes of independent trials with the given
// chances (a Poisson binomial count).
double logTailOfTrials(const std::vector<double>& chances, int k);
// ln P(X >= k) for X Poisson of the given mean.
double logPoissonTail(double mean, int k);
// ln P(X >= k) for X binomial with n trials of chance p.
double logBinomialTail(int n, double p, int k);
// ln of the chance that the product of two independent uniform chances is at most
// e^logProduct: t (1 - ln t).
double logProductOfTwo(double logProduct);

}  // namespace kestrel::chance
