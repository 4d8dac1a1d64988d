export function twice(n: number): number {
  return n * 2;
}

export const half = (n: number) => n / 2;

export const limit = 10;
