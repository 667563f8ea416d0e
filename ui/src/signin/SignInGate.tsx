import type { ReactNode } from 'react';
import { useAuth } from '../session/store';
import { SignInScreen } from './SignInScreen';

// The main window shows its children only to a signed-in user with a token.
export function SignInGate({ children }: { children: ReactNode }) {
  const auth = useAuth();
  if (auth.status === 'signedIn' && auth.session.accessToken) return children;
  return <SignInScreen />;
}
